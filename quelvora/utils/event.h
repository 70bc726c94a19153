// Event: a boolean flag that threads can wait on.
//
// An Event starts clear. set() makes it true and wakes every waiter; clear()
// makes it false again. wait() blocks until the flag is true; wait_for(d)
// blocks at most d and returns the flag as it stands when the wait ends, so a
// true result means the event was set (not merely that a wake-up happened).
// Waits are measured on std::chrono::steady_clock: changing the wall clock
// does not shorten or lengthen them.
//
// Durations saturate: a negative or zero duration polls, and one too large to
// add to the current time (std::chrono::hours::max(), a huge double) waits
// without a limit instead of overflowing into the past.
//
// Thread-safety: every member may be called from any thread at any time. An
// Event must outlive every thread that waits on it; background threads that
// may outlive their owner should hold it through a shared_ptr.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace quelvora::utils {

// The steady-clock instant `d` from now, or nullopt when that instant cannot be
// represented (the wait is then unbounded). A duration that is not positive
// (NaN included) gives "now". Rounds up, so a wait never ends early.
template <class Rep, class Period>
std::optional<std::chrono::steady_clock::time_point> steady_deadline_after(
    std::chrono::duration<Rep, Period> d) {
  using std::chrono::steady_clock;
  const auto now = steady_clock::now();
  if (!(d > d.zero())) return now;
  const auto room = steady_clock::time_point::max() - now;
  // Compare in long double seconds: converting a huge duration to the clock's
  // nanoseconds first would overflow.
  using Seconds = std::chrono::duration<long double>;
  if (Seconds(d) >= Seconds(room)) return std::nullopt;
  return now + std::chrono::ceil<steady_clock::duration>(d);
}

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void clear();
  bool is_set() const;

  // Blocks until the event is set.
  void wait() const;

  // Blocks until the event is set or `timeout` has passed; returns whether it
  // is set.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    const auto deadline = steady_deadline_after(timeout);
    if (!deadline) {
      wait();
      return true;
    }
    return wait_until(*deadline);
  }

  // Blocks until the event is set or `deadline` has passed; returns whether
  // it is set.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool flag_ = false;  // guarded by mu_
};

}  // namespace quelvora::utils
