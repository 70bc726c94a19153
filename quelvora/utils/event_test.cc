/*
 * Exercises Event's flag and timed waits, including durations too large for a deadline. Also runs
 * a producer thread through a BlockingQueue ended by END_OF_QUEUE.
 */
#include "quelvora/utils/event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <variant>

#include "quelvora/utils/end_of_queue.h"

namespace quelvora::utils {
namespace {

using namespace std::chrono_literals;

TEST(EventTest, SetClearAndTimedWaits) {
  Event e;
  EXPECT_FALSE(e.is_set());
  EXPECT_FALSE(e.wait_for(1ms));
  // A negative duration polls instead of failing or blocking.
  EXPECT_FALSE(e.wait_for(-5s));
  e.set();
  EXPECT_TRUE(e.is_set());
  EXPECT_TRUE(e.wait_for(0s));
  e.wait();
  e.clear();
  EXPECT_FALSE(e.is_set());
  // A duration counted in double seconds is rounded up to clock ticks.
  EXPECT_FALSE(e.wait_for(std::chrono::duration<double>(0.001)));
}

// An overflowing deadline would lie in the past and the wait would return
// false at once; a saturated one waits until the event is set.
template <class Duration>
void expect_waits_until_set(Duration huge) {
  Event go;
  // The main thread sets go only after the waiter thread has started running.
  Event about_to_wait;
  bool result = false;
  std::thread waiter([&] {
    about_to_wait.set();
    result = go.wait_for(huge);
  });
  about_to_wait.wait();
  go.set();
  waiter.join();
  EXPECT_TRUE(result);
}

TEST(EventTest, HugeDurationsSaturate) {
  expect_waits_until_set(std::chrono::hours::max());
  expect_waits_until_set(std::chrono::duration<double>(1e300));
  // The largest nanosecond count also exceeds the room left on the steady clock.
  expect_waits_until_set(std::chrono::nanoseconds::max());
}

TEST(BlockingQueueTest, FifoAcrossThreadsWithEndMarker) {
  BlockingQueue<std::variant<int, EndOfQueue>> q;
  EXPECT_EQ(q.try_get(), std::nullopt);
  EXPECT_EQ(q.get_for(1ms), std::nullopt);
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) q.put(i);
    q.put(END_OF_QUEUE);
  });
  std::vector<int> got;
  for (;;) {
    // An unbounded wait, so each item is awaited however slow the producer is; a single producer
    // keeps the order 0 to 99.
    auto item = q.get_for(std::chrono::hours::max());
    ASSERT_TRUE(item);
    if (std::holds_alternative<EndOfQueue>(*item)) break;
    got.push_back(std::get<int>(*item));
  }
  producer.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(q.size(), 0u);
}

}  // namespace
}  // namespace quelvora::utils
