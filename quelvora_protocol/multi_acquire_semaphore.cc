#include "quelvora_protocol/multi_acquire_semaphore.h"

namespace quelvora_protocol {

MultiAcquireSemaphore::MultiAcquireSemaphore(long long value) : _value(value) {}

void MultiAcquireSemaphore::acquire(long long n) {
  std::unique_lock<std::mutex> lock(_lock);
  if (_waiters.empty() && _value >= n) {
    _value -= n;
    return;
  }
  Waiter w{n};
  _waiters.push_back(&w);
  w.cv.wait(lock, [&w] { return w.flag; });
}

std::size_t MultiAcquireSemaphore::waiting() const {
  std::lock_guard<std::mutex> lock(_lock);
  return _waiters.size();
}

void MultiAcquireSemaphore::release(long long n) {
  std::lock_guard<std::mutex> lock(_lock);
  _value += n;
  while (!_waiters.empty()) {
    Waiter* head = _waiters.front();
    if (head->n > _value) break;
    _waiters.pop_front();
    _value -= head->n;
    head->flag = true;
    // Notified under the lock: the waiter's entry lives on its stack and is
    // gone as soon as it returns.
    head->cv.notify_one();
  }
}

}  // namespace quelvora_protocol
