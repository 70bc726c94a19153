// Batcher<T>: gathers items into batches that leave when a full batch has
// gathered or when a maximum time has passed since the previous batch left,
// whichever comes first, or when the owner forces one out.
//
// It never acts by itself: nothing leaves until the owner polls get(), and it
// starts no thread and no timer. get(force) reads the clock once and releases
// when at least batch_size items wait, when at least max_interval has passed
// since the previous release (the first get() starts that clock and is judged
// with zero elapsed time), or when forced. A release hands out the first
// batch_size items (all of them when fewer wait, possibly none) and restarts
// the clock; otherwise get() returns nullopt and changes nothing. So:
//  - a release with nothing buffered returns an empty batch, not nullopt;
//  - items left behind by a release wait a full new interval (they do not
//    keep their age), a full buffer or a forced get();
//  - polling until an empty batch or nullopt leaves fewer than batch_size
//    items behind: a partial batch leaves only once the interval has passed
//    (at every poll when max_interval is zero or less);
//    forced polling drains everything and ends with an empty batch.
// add() never releases, so the buffer may hold more than batch_size items
// until the next get(). Items are opaque and leave in the order added, each
// in at most one release.
//
// batch_size must be at least 1 (ValueError "batch_size must be greater than
// 0"): with 0 every release would be empty and a poll loop that stops at an
// empty batch would never hand anything out.
//
// Thread-safety: none. Calls on one Batcher must not overlap; an owner that
// reaches it from several threads holds one lock across each call, and across
// a peek_last() and the add() that its answer decides.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace quelvora_protocol::utils {

// A monotonic clock reading in seconds; tests inject their own.
using MonotonicSeconds = std::function<double()>;

// std::chrono::steady_clock in seconds.
double monotonic_seconds();

// Throws ValueError when batch_size < 1; returns it otherwise.
long long checked_batch_size(long long batch_size);

template <class T>
class Batcher {
 public:
  Batcher(long long batch_size, std::chrono::duration<double> max_interval,
          MonotonicSeconds clock = monotonic_seconds)
      : batch_size(checked_batch_size(batch_size)),
        max_interval(max_interval),
        clock_(std::move(clock)) {}

  // Appends the items, keeping their order.
  void add(std::vector<T> items) {
    std::move(items.begin(), items.end(), std::back_inserter(current_batch));
  }

  std::optional<std::vector<T>> get(bool force = false) {
    const double now = clock_();
    if (!last_flush_time) last_flush_time = now;
    const bool batch_full = static_cast<long long>(current_batch.size()) >= batch_size;
    const bool time_exceeded = now - *last_flush_time >= max_interval.count();
    if (!(batch_full || time_exceeded || force)) return std::nullopt;

    const auto take = static_cast<std::ptrdiff_t>(
        std::min<long long>(batch_size, static_cast<long long>(current_batch.size())));
    std::vector<T> batch(std::make_move_iterator(current_batch.begin()),
                         std::make_move_iterator(current_batch.begin() + take));
    current_batch.erase(current_batch.begin(), current_batch.begin() + take);
    last_flush_time = now;
    return batch;
  }

  // The most recently added item still buffered, or nullopt.
  std::optional<T> peek_last() const {
    if (current_batch.empty()) return std::nullopt;
    return current_batch.back();
  }

  const long long batch_size;
  const std::chrono::duration<double> max_interval;
  std::deque<T> current_batch;           // buffered items, oldest first
  std::optional<double> last_flush_time;  // clock reading of the previous release

 private:
  MonotonicSeconds clock_;
};

}  // namespace quelvora_protocol::utils
