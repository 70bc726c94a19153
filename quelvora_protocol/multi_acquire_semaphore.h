// MultiAcquireSemaphore: "Semaphore that allows acquiring multiple permits at
// once and releasing multiple permits at once."
//
// A counting semaphore whose callers take and return several permits in one
// call, served strictly first in, first out:
//  - acquire(n) returns at once when nobody waits and n permits are free;
//    otherwise it joins the end of the queue and blocks, without a time-out,
//    until a release grants it its permits;
//  - release(n) returns n permits, then grants waiters from the head of the
//    queue while the head's request fits; a head that does not fit holds back
//    every later waiter, even one that would fit (no overtaking);
//  - granted permits are subtracted by the releasing thread, so a later
//    arrival can never take them before the woken waiter returns.
// There is no try-acquire, no time-out and no cancellation of a waiting
// acquire. Arguments are not checked: releasing more than was taken raises the
// count; asking for more than can ever be free waits for ever.
//
// Thread-safety: acquire and release may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace quelvora_protocol {

class MultiAcquireSemaphore {
 public:
  explicit MultiAcquireSemaphore(long long value);
  MultiAcquireSemaphore(const MultiAcquireSemaphore&) = delete;
  MultiAcquireSemaphore& operator=(const MultiAcquireSemaphore&) = delete;

  void acquire(long long n = 1);
  void release(long long n = 1);

  // Number of acquires waiting in the queue (diagnostics and tests).
  std::size_t waiting() const;

 private:
  struct Waiter {
    explicit Waiter(long long permits) : n(permits) {}
    long long n;
    std::condition_variable cv;
    bool flag = false;  // set by the release that grants this waiter
  };

  mutable std::mutex _lock;
  long long _value;               // guarded by _lock
  std::deque<Waiter*> _waiters;   // guarded by _lock; entries live on their waiters' stacks
};

}  // namespace quelvora_protocol
