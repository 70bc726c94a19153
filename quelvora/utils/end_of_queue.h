// END_OF_QUEUE and BlockingQueue<T>.
//
// END_OF_QUEUE marks the end of a stream of items passed through a queue. It is
// a distinct empty type, so a queue or sequence that can carry it holds
// std::variant<T, EndOfQueue> and tells the marker from an item by type
// (std::holds_alternative<EndOfQueue>): no real item, whatever its value, can
// be mistaken for the end.
//
// BlockingQueue<T> is an unbounded first-in-first-out queue shared by threads.
// put() never blocks (it is safe on paths that must not wait, such as handing an
// output to a sender); get() blocks until an item is there; get_for() waits at
// most a duration (saturating like Event::wait_for: a huge duration waits
// without a limit); try_get() never waits. Items leave in the order they were
// put; each item is taken by exactly one getter.
//
// Thread-safety: every member may be called from any thread at any time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "quelvora/utils/event.h"

namespace quelvora::utils {

struct EndOfQueue {
  friend constexpr bool operator==(EndOfQueue, EndOfQueue) noexcept { return true; }
};
inline constexpr EndOfQueue END_OF_QUEUE{};

template <class T>
class BlockingQueue {
 public:
  BlockingQueue() = default;
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Appends an item and wakes one waiting getter. Never blocks.
  void put(T item) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
  }

  // Removes and returns the oldest item, waiting as long as it takes.
  T get() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !items_.empty(); });
    return pop_locked();
  }

  // Removes and returns the oldest item, waiting at most `timeout`; nullopt
  // when none arrived in time.
  template <class Rep, class Period>
  std::optional<T> get_for(std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = steady_deadline_after(timeout);
    if (!deadline) return get();
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_until(lock, *deadline, [this] { return !items_.empty(); })) {
      return std::nullopt;
    }
    return pop_locked();
  }

  // Removes and returns the oldest item if there is one.
  std::optional<T> try_get() {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.empty()) return std::nullopt;
    return pop_locked();
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

  bool empty() const { return size() == 0; }

 private:
  T pop_locked() {
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // guarded by mu_
};

}  // namespace quelvora::utils
