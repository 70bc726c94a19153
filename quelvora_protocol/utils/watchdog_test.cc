#include "quelvora_protocol/utils/watchdog.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/event.h"
#include "testing/test_support.h"

namespace quelvora_protocol::utils {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WatchdogTest, ConstructorChecksIntervalThenFunction) {
  const auto noop = [] {};
  struct Case {
    std::chrono::duration<double> interval;
    std::function<void()> function;
    const char* message;
  };
  const Case cases[] = {
      {0s, noop, "interval must be greater than 0"},
      {-1s, noop, "interval must be greater than 0"},
      {0s, nullptr, "interval must be greater than 0"},
      {1us, nullptr, "function must be a callable"},
  };
  for (const Case& c : cases) {
    try {
      Watchdog(c.interval, c.function);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  Watchdog tiny(1us, noop);
  EXPECT_EQ(tiny.interval, 1us);
}

TEST(WatchdogTest, FiresOnceOnItsOwnThreadAfterTheLastReset) {
  constexpr auto kInterval = 200ms;
  std::atomic<int> calls{0};
  std::thread::id fired_on;
  Clock::time_point fired_at;
  Event fired;
  Watchdog watchdog(kInterval, [&] {
    fired_on = std::this_thread::get_id();
    fired_at = Clock::now();
    ++calls;
    fired.set();
  });
  watchdog.start();
  Clock::time_point last_reset;
  for (int i = 0; i < 10; ++i) {  // well within the interval of each other
    std::this_thread::sleep_for(20ms);
    last_reset = Clock::now();
    watchdog.reset();
  }
  ASSERT_TRUE(fired.wait_for(30s));
  EXPECT_GE(fired_at - last_reset, kInterval);  // a reset restarts a full interval
  EXPECT_NE(fired_on, std::this_thread::get_id());
  watchdog.stop(true);  // the thread has ended: returns at once
  watchdog.reset();
  watchdog.stop(true);
  EXPECT_EQ(calls, 1);
}

TEST(WatchdogTest, ResetsKeepItQuietAndStopEndsIt) {
  std::atomic<int> calls{0};
  Watchdog watchdog(300ms, [&] { ++calls; });
  watchdog.start();
  const auto end = Clock::now() + 1s;
  while (Clock::now() < end) {
    watchdog.reset();
    std::this_thread::sleep_for(2ms);
  }
  watchdog.stop(true);
  EXPECT_EQ(calls, 0);
}

TEST(WatchdogTest, StopBeforeStartAndStopWithoutWait) {
  std::atomic<int> calls{0};
  Watchdog early(1us, [&] { ++calls; });
  early.stop(true);  // nothing to wait for
  early.start();     // the thread finds the stop and ends without a call
  early.stop(true);

  Watchdog late(1h, [&] { ++calls; });
  late.start();
  late.stop(false);
  late.stop(false);  // repeated stops are harmless
  late.stop(true);
  EXPECT_EQ(calls, 0);
}

TEST(WatchdogTest, StopWithWaitReturnsAfterARunningFunction) {
  Event entered, gate;
  std::atomic<bool> returned{false};
  Watchdog watchdog(1ms, [&] {
    entered.set();
    gate.wait();
    returned = true;
  });
  watchdog.start();
  ASSERT_TRUE(entered.wait_for(30s));
  std::atomic<bool> seen_returned{false};
  std::thread stopper([&] {
    watchdog.stop(true);
    seen_returned = returned.load();
  });
  gate.set();
  stopper.join();
  EXPECT_TRUE(seen_returned);
}

// try_join() joins the thread only once it has ended: never while the
// function runs, and not before a start.
TEST(WatchdogTest, TryJoinNeverWaitsForARunningFunction) {
  Event entered, gate;
  Watchdog watchdog(1ms, [&] {
    entered.set();
    gate.wait();
  });
  EXPECT_TRUE(watchdog.try_join());
  watchdog.start();
  ASSERT_TRUE(entered.wait_for(30s));
  std::atomic<bool> returned{false};
  bool joined = true;
  std::thread caller([&] {
    joined = watchdog.try_join();
    returned = true;
  });
  EXPECT_TRUE(quelvora::testing::eventually([&] { return returned.load(); }, 20s));
  gate.set();
  caller.join();
  EXPECT_FALSE(joined);
  EXPECT_TRUE(quelvora::testing::eventually([&] { return watchdog.try_join(); }));
}

// The seam holds the thread between the end of its wait and the call while
// a stop lands: the call was due and still happens, once.
TEST(WatchdogTest, AStopAfterTheIntervalRanOutDoesNotCancelTheCall) {
  Event ran_out, stopped;
  std::atomic<int> calls{0};
  Watchdog watchdog(1ms, [&] { ++calls; }, [&] {
    ran_out.set();
    stopped.wait();
  });
  watchdog.start();
  ASSERT_TRUE(ran_out.wait_for(30s));
  watchdog.stop(false);
  stopped.set();
  watchdog.stop(true);  // returns after the call
  EXPECT_EQ(calls, 1);
}

TEST(WatchdogTest, SecondStartFailsAndTheFirstThreadGoesOn) {
  Event fired;
  Watchdog watchdog(20ms, [&] { fired.set(); });
  watchdog.start();
  EXPECT_THROW(watchdog.start(), RuntimeError);
  EXPECT_TRUE(fired.wait_for(30s));
  watchdog.stop(true);
}

TEST(WatchdogTest, AThrowingFunctionEndsOnlyItsThread) {
  testing::internal::CaptureStderr();
  Event entered;
  {
    Watchdog watchdog(1ms, [&] {
      entered.set();
      throw std::runtime_error("handler failed");
    });
    watchdog.start();
    ASSERT_TRUE(entered.wait_for(30s));
    watchdog.stop(true);  // the thread has ended with its error
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Exception in thread "), std::string::npos) << err;
  EXPECT_NE(err.find("handler failed"), std::string::npos) << err;
}

// The task's time-out handler stops its task, which stops and drops the
// task's watchdog, on the watchdog thread itself.
TEST(WatchdogTest, FunctionMayStopAndDestroyItsOwnWatchdog) {
  Event done;
  std::unique_ptr<Watchdog> owned;
  owned = std::make_unique<Watchdog>(1ms, [&] {
    const double seconds = owned->interval.count();  // read for its message
    owned->stop(true);  // does not wait for its own thread
    owned.reset();
    EXPECT_GT(seconds, 0);
    done.set();
  });
  owned->start();
  ASSERT_TRUE(done.wait_for(30s));
}

}  // namespace
}  // namespace quelvora_protocol::utils
