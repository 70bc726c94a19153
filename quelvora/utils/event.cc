/*
 * Keeps the flag under mu_, and every wait re-checks it through a predicate, so a spurious wake-up
 * never ends a wait early.
 */
#include "quelvora/utils/event.h"

namespace quelvora::utils {

void Event::set() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    flag_ = true;
  }
  // Notifies after the lock is released, so woken waiters do not block at once on mu_.
  cv_.notify_all();
}

void Event::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  flag_ = false;
}

bool Event::is_set() const {
  std::lock_guard<std::mutex> lock(mu_);
  return flag_;
}

void Event::wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return flag_; });
}

bool Event::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return flag_; });
}

}  // namespace quelvora::utils
