// The schedule refresher and the activation wait, on an injected clock.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quelvora/utils/logging.h"
#include "quelvora_protocol/utils/auto_annotation_task/concept_filter.h"
#include "quelvora_protocol/utils/auto_annotation_task/concept_filter_test_support.h"
#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/threads.h"
#include "testing/fake_schedule_clock.h"
#include "testing/test_support.h"

namespace quelvora_protocol::utils::auto_annotation_task {
namespace {

using namespace test;
using namespace std::chrono_literals;
using quelvora::testing::eventually;
using quelvora::testing::FakeScheduleClock;
using quelvora::utils::logging::CaptureSink;
using quelvora::utils::logging::Level;
using Micros = std::chrono::microseconds;

// The exact messages the refresher logs for this task. They are compared whole, so any change to
// their wording or punctuation breaks the tests below.
constexpr const char* kNotActive = "[task-1] Task is not active based on time_of_day_range.";
constexpr const char* kNowActive = "[task-1] Task is now active based on time_of_day_range.";
constexpr const char* kBecameInactive = "[task-1] Task became inactive due to time_of_day_range.";

// A task with one concept per window, a fake clock and a refresher over them.
struct Fixture {
  // Gives one concept per window, with ids c0, c1, … so that no id replaces an earlier one. The
  // filter and the refresher share the clock, so the clock sets both the time of day and every
  // sleep. The filter's constructor refreshes once, so the active set already reflects `now` when
  // the body ends. The interval matters only once start() runs the refresh thread.
  Fixture(FakeScheduleClock::time_point now, std::initializer_list<Window> windows, Micros interval = 5s)
      : clock(std::make_shared<FakeScheduleClock>(now)) {
    google::protobuf::RepeatedPtrField<api::TaskConcept> list;
    int i = 0;
    for (const auto& w : windows) *list.Add() = make_concept({.id = "c" + std::to_string(i++), .window = w});
    filter = std::make_shared<ConceptFilter>(list, clock);
    refresher = std::make_unique<ConceptFilterRefresher>(filter, logger, interval);
  }

  // The refresher's own lines, in order (the sink sees the whole process).
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : sink.records()) {
      // rfind at position 0 is a prefix test. It drops records that other loggers in the process
      // send to the same sink.
      if (r.message.rfind("[task-1] ", 0) == 0) out.push_back(r.message);
    }
    return out;
  }

  // Members are built in declaration order, so the sink exists before the logger, filter and
  // refresher that write to it, and it outlives them.
  CaptureSink sink;
  std::shared_ptr<FakeScheduleClock> clock;
  std::shared_ptr<Logger> logger = std::make_shared<Logger>(quelvora::utils::logging::logger(), "task-1-abc");
  std::shared_ptr<ConceptFilter> filter;
  std::unique_ptr<ConceptFilterRefresher> refresher;
};

// One hour, 12:00 to 13:00 UTC.
const Window kNoon{.start = {.h = 12}, .end = {.h = 13}};

std::string scheduled(const char* d) { return std::string("[task-1] Task is scheduled to start in ") + d + "."; }

// At 12:30 the constructor's refresh has already made the filter active. The wait therefore
// returns true before its first pass, so there is no log line, no callback and no sleep.
TEST(ActivationWaitTest, ActiveAtOnceReturnsWithoutLogOrCallback) {
  Fixture fx(FakeScheduleClock::at(12, 30), {kNoon});
  int calls = 0;
  EXPECT_TRUE(fx.refresher->wait_for_task_activation(10min, 5s, [&] { ++calls; }));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(fx.lines().empty());
  EXPECT_TRUE(fx.clock->waits().empty());
}

TEST(ActivationWaitTest, WaitsInSlicesWithOneWarningAndCallbackPerPass) {
  // The window opens in 3 min 2.5 s: 36 slices of 5 s, then the 2.5 s left.
  Fixture fx(FakeScheduleClock::at(11, 56, 57, 500000), {Window{.start = {.h = 12}, .end = {.h = 13}}});
  std::vector<size_t> lines_at_call;
  EXPECT_TRUE(fx.refresher->wait_for_task_activation(10min, 5s, [&] { lines_at_call.push_back(fx.lines().size()); }));

  // 11:56:57.5 to 12:00 is 182.5 s. Thirty-six slices of 5 s cover 180 s, and the last sleep is
  // cut to the 2.5 s left rather than a full slice.
  std::vector<Micros> expected_waits(36, 5s);
  expected_waits.push_back(2500ms);
  EXPECT_EQ(fx.clock->waits(), expected_waits);

  const auto lines = fx.lines();
  // One "not active" line, one "scheduled" line for each of the 37 passes, and the closing "now
  // active" line.
  ASSERT_EQ(lines.size(), 1u + 37u + 1u);
  EXPECT_EQ(lines.front(), kNotActive);
  // The first pass sees 182.5 s to go; the second, after one 5 s slice, sees 177.5 s.
  EXPECT_EQ(lines[1], scheduled("0:03:02.500000"));
  EXPECT_EQ(lines[2], scheduled("0:02:57.500000"));
  EXPECT_EQ(lines[37], scheduled("0:00:02.500000"));
  EXPECT_EQ(lines.back(), kNowActive);
  EXPECT_EQ(fx.sink.records().back().level, Level::info);
  // Each callback comes right after its pass's warning.
  ASSERT_EQ(lines_at_call.size(), 37u);
  // The i-th callback sees the first line plus i+1 "scheduled" lines. So it runs after its own
  // pass's line and before that pass's sleep.
  for (size_t i = 0; i < lines_at_call.size(); ++i) EXPECT_EQ(lines_at_call[i], i + 2);
}

TEST(ActivationWaitTest, LimitAndSliceTable) {
  struct Case {
    const char* name;
    FakeScheduleClock::time_point now;
    Micros max_wait;
    std::optional<Micros> wait_interval;
    bool result;
    std::vector<Micros> waits;
    std::vector<std::string> lines;
  };
  // The window is 12:00:00 to 12:00:01. At 11:49 it opens in 11 min, over the 10 min limit, so the
  // wait gives up with no sleep. At 11:50 it opens in exactly 10 min, which is waited for as 6 min
  // then 4 min. At 12:00:01 the end is already reached, so the next start is tomorrow's, 23:59:59
  // away.
  const std::vector<Case> cases = {
      {"beyond the limit: gives up at once",
       FakeScheduleClock::at(11, 49),
       10min,
       5s,
       false,
       {},
       {kNotActive,
        "[task-1] Task is not active based on time_of_day_range. Next active time is in 0:11:00, which is "
        "longer than the max wait time of 0:10:00."}},
      {"exactly at the limit: waits",
       FakeScheduleClock::at(11, 50),
       10min,
       6min,
       true,
       {6min, 4min},
       {kNotActive, scheduled("0:10:00"), scheduled("0:04:00"), kNowActive}},
      {"no slice: one sleep",
       FakeScheduleClock::at(11, 57),
       10min,
       std::nullopt,
       true,
       {3min},
       {kNotActive, scheduled("0:03:00"), kNowActive}},
      {"a day away", FakeScheduleClock::at(12, 0, 1), 10min, 5s, false, {},
       {kNotActive,
        "[task-1] Task is not active based on time_of_day_range. Next active time is in 23:59:59, which "
        "is longer than the max wait time of 0:10:00."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx(c.now, {Window{.start = {.h = 12}, .end = {.h = 12, .s = 1}}});
    int calls = 0;
    EXPECT_EQ(fx.refresher->wait_for_task_activation(c.max_wait, c.wait_interval, [&] { ++calls; }), c.result);
    EXPECT_EQ(fx.clock->waits(), c.waits);
    EXPECT_EQ(fx.lines(), c.lines);
    // One callback per sleeping pass. A wait that gives up at once calls none.
    EXPECT_EQ(calls, static_cast<int>(c.waits.size()));
  }
}

TEST(ActivationWaitTest, StopCutsTheSleepShortWithoutAFurtherRefresh) {
  Fixture fx(FakeScheduleClock::at(11, 0), {kNoon});
  fx.clock->freeze();  // every sleep blocks for real
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = fx.refresher->wait_for_task_activation(2h, std::nullopt) ? 1 : 0; });
  // With no slice, the waiter's single pass sleeps the whole hour until 12:00, and "parked" shows
  // it is blocked in that sleep.
  ASSERT_TRUE(eventually([&] { return fx.clock->parked() == 1; }));
  // Opening the window before the stop shows that the false result comes from the stop, not from
  // any later refresh.
  fx.clock->set(FakeScheduleClock::at(12, 30));  // the window is open now
  fx.refresher->stop(false);
  waiter.join();
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(fx.filter->is_active());  // no refresh after the stop
  // The only pass logged the full hour from 11:00 to 12:00.
  EXPECT_EQ(fx.lines().back(), scheduled("1:00:00"));

  // Stopped before the wait: an active filter still gives true, an inactive
  // one false within its first pass.
  EXPECT_TRUE(fx.refresher->wait_for_task_activation(2h));
  // The first refresh of this call still runs at 12:30 and finds the window open. After moving
  // back to 11:00, the pass logs and calls back once, then the sleep returns at once on the set
  // stop event.
  fx.clock->set(FakeScheduleClock::at(11, 0));
  int calls = 0;
  EXPECT_FALSE(fx.refresher->wait_for_task_activation(2h, 5s, [&] { ++calls; }));
  EXPECT_EQ(calls, 1);
}

TEST(RefreshLoopTest, ReportsEachChangeToInactiveOnceOnTheFirstRefreshAfterIt) {
  // Active from the start; inactive at 12:00:02, active again at 12:00:03,
  // inactive again at 12:00:04. Refreshes every 0.5 s up to 12:00:06.
  Fixture fx(FakeScheduleClock::at(12, 0, 0, 500000),
             {Window{.start = {.h = 12}, .end = {.h = 12, .s = 2}},
              Window{.start = {.h = 12, .s = 3}, .end = {.h = 12, .s = 4}}},
             500ms);
  // From 12:00:00.5 the clock may advance only to 12:00:06, which is eleven sleeps of 0.5 s. The
  // twelfth sleep blocks there.
  fx.clock->set_advance_limit(FakeScheduleClock::at(12, 0, 6));
  std::mutex mu;
  std::vector<FakeScheduleClock::time_point> calls;
  std::vector<std::string> thread_names;
  // Runs on the refresh thread, so the mutex guards the vectors that the test thread reads
  // afterwards.
  fx.refresher->inactive_callback = [&] {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(fx.clock->utc_now());
    thread_names.push_back(current_thread_name());
  };
  fx.refresher->start();
  ASSERT_TRUE(eventually([&] { return fx.clock->parked() == 1; }));
  EXPECT_TRUE(thread_name_alive(ConceptFilterRefresher::kThreadName));

  fx.refresher->stop(true);
  EXPECT_FALSE(thread_name_alive(ConceptFilterRefresher::kThreadName));  // ended when stop returned
  // Refreshes run at 12:00:02 (inactive, reported), 12:00:03 (active, not reported) and 12:00:04
  // (inactive again), so exactly two callbacks are made.
  EXPECT_EQ(fx.clock->waits(), std::vector<Micros>(11, 500ms));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(calls, (std::vector{FakeScheduleClock::at(12, 0, 2), FakeScheduleClock::at(12, 0, 4)}));
  EXPECT_EQ(thread_names, std::vector<std::string>(2, ConceptFilterRefresher::kThreadName));
  EXPECT_EQ(fx.lines(), std::vector<std::string>(2, kBecameInactive));
}

TEST(RefreshLoopTest, CallbackThatStopsTheRefresherEndsTheThreadRightAfterIt) {
  for (const bool wait : {false, true}) {  // a waiting stop from the thread itself must not join it
    SCOPED_TRACE(wait ? "stop(true)" : "stop(false)");
    // Active at 12:59:59. After the one-second sleep it is 13:00:00, where the end is exclusive,
    // so the first refresh reports the change.
    Fixture fx(FakeScheduleClock::at(12, 59, 59), {kNoon}, 1s);
    std::atomic<int> calls{0};
    fx.refresher->inactive_callback = [&] {
      ++calls;
      // On the refresh thread, stop(true) only sets the event; joining from there would wait for
      // itself.
      fx.refresher->stop(wait);
    };
    fx.refresher->start();
    ASSERT_TRUE(eventually([&] { return calls == 1; }));
    ASSERT_TRUE(eventually([] { return !thread_name_alive(ConceptFilterRefresher::kThreadName); }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(fx.clock->waits(), std::vector<Micros>{1s});  // no wait after the callback
    EXPECT_EQ(fx.lines(), std::vector<std::string>{kBecameInactive});
    // From the test thread this joins the ended thread, so the next iteration starts with no
    // refresh thread left.
    fx.refresher->stop(true);
  }
}

TEST(RefreshLoopTest, CallbackMayDropTheLastOwnerOfTheRefresher) {
  Fixture fx(FakeScheduleClock::at(12, 59, 59), {kNoon}, 1s);
  std::shared_ptr<ConceptFilterRefresher> owner = std::move(fx.refresher);
  std::atomic<bool> called{false};
  owner->inactive_callback = [&owner, &called] {
    // The lambda holds `owner` by reference, so the reset runs the destructor on the refresh
    // thread. The destructor then detaches the thread instead of joining it.
    owner.reset();  // destroys the refresher on its own thread
    called = true;
  };
  owner->start();
  ASSERT_TRUE(eventually([&] { return called.load(); }));
  ASSERT_TRUE(eventually([] { return !thread_name_alive(ConceptFilterRefresher::kThreadName); }));
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(fx.clock->waits(), std::vector<Micros>{1s});  // ended at the wait after the callback
  // Destroying the refresher from inside its own callback must not show up as an error of the
  // thread.
  EXPECT_FALSE(fx.sink.contains("Exception in thread"));
}

TEST(RefreshLoopTest, ErrorInAPassEndsOnlyTheRefreshThread) {
  Fixture fx(FakeScheduleClock::at(12, 59, 59), {kNoon}, 1s);
  // An error in a pass ends the thread; it is logged with its traceback instead of going to the
  // test.
  fx.refresher->inactive_callback = [] { throw std::runtime_error("handler failed"); };
  fx.refresher->start();
  ASSERT_TRUE(eventually([&] { return fx.sink.contains("Exception in thread", Level::error); }));
  ASSERT_TRUE(eventually([] { return !thread_name_alive(ConceptFilterRefresher::kThreadName); }));
  const auto records = fx.sink.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().level, Level::error);
  EXPECT_EQ(records.back().message,
            "[task-1] Exception in thread concept-filter-time-of-day-refresh: the schedule is no longer refreshed");
  EXPECT_NE(records.back().traceback.find("handler failed"), std::string::npos);
  // The active set keeps the state of the last refresh.
  fx.clock->set(FakeScheduleClock::at(12, 30));
  EXPECT_FALSE(fx.filter->is_active());
  fx.refresher->stop(true);
}

TEST(RefresherLifecycleTest, StopsBeforeAndAfterStartAndOneShot) {
  Fixture fx(FakeScheduleClock::at(12, 30), {kNoon});
  fx.refresher->stop(true);  // no thread: returns at once
  fx.refresher->start();     // ends at its first wait
  fx.refresher->stop(true);
  EXPECT_FALSE(thread_name_alive(ConceptFilterRefresher::kThreadName));
  // The stop event is already set, so the first wait returns at once and no sleep is recorded.
  EXPECT_TRUE(fx.clock->waits().empty());
  // The refresher is one-shot: a second start throws even after the first thread has ended.
  EXPECT_THROW(fx.refresher->start(), RuntimeError);
}

TEST(RefresherLifecycleTest, HugeIntervalSleepsUntilStoppedOnTheSystemClock) {
  // Real sleeps; counts the sleeps begun and those that ended without a stop.
  struct CountingClock : ScheduleClock {
    time_point utc_now() const override { return FakeScheduleClock::at(12, 30); }
    bool wait_for(const Event& stop, Micros timeout) const override {
      ++entered;
      const bool stopped = system_schedule_clock()->wait_for(stop, timeout);
      if (!stopped) ++timed_out;
      return stopped;
    }
    mutable std::atomic<int> entered{0}, timed_out{0};
  };
  // A timeout of Micros::max() or of about three centuries must not overflow when the system clock
  // turns it into a deadline. It must instead block until the stop event is set.
  for (const Micros interval : {Micros::max(), Micros(std::chrono::hours(24 * 365 * 300))}) {
    auto clock = std::make_shared<CountingClock>();
    auto filter = std::make_shared<ConceptFilter>(concepts({{.id = "c", .window = kNoon}}), clock);
    ConceptFilterRefresher refresher(filter, std::make_shared<Logger>(quelvora::utils::logging::logger(), "t"),
                                     interval);
    refresher.start();
    ASSERT_TRUE(eventually([&] { return clock->entered > 0; }));
    refresher.stop(true);  // wakes the sleep at once
    EXPECT_EQ(clock->timed_out, 0) << "the sleep overflowed into an immediate timeout";
    // Exactly one sleep was begun, and it was ended by the stop, not by its timeout.
    EXPECT_EQ(clock->entered, 1);
  }
}

TEST(RefresherLifecycleTest, DestroyingAStartedRefresherStopsItsThread) {
  Fixture fx(FakeScheduleClock::at(12, 30), {kNoon});
  // Frozen, so the refresh thread's sleep really blocks until it is woken.
  fx.clock->freeze();
  fx.refresher->start();
  ASSERT_TRUE(eventually([&] { return fx.clock->parked() == 1; }));
  // The destructor stops the refresher and joins the thread, so the thread is gone when reset
  // returns.
  fx.refresher.reset();
  EXPECT_FALSE(thread_name_alive(ConceptFilterRefresher::kThreadName));
}

}  // namespace
}  // namespace quelvora_protocol::utils::auto_annotation_task
