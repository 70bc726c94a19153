// The time-of-day schedule of the concept filter, on an injected UTC clock.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quelvora_protocol/utils/auto_annotation_task/concept_filter.h"
#include "quelvora_protocol/utils/auto_annotation_task/concept_filter_test_support.h"
#include "testing/fake_schedule_clock.h"

namespace quelvora_protocol::utils::auto_annotation_task {
namespace {

using namespace test;
using namespace std::chrono_literals;
using quelvora::testing::FakeScheduleClock;
using Micros = std::chrono::microseconds;

// Each case builds a one-concept filter on a clock fixed at the case's instant. The id is
// irrelevant here: only the window decides. Windows built from the Window defaults include the
// start and exclude the end.
TEST(ScheduleTest, WindowTable) {
  struct Case {
    const char* name;
    std::optional<Window> window;
    FakeScheduleClock::time_point at;
    bool active;
    Micros until;  // the time until active
  };
  // Shortens FakeScheduleClock::at. Seconds and microseconds default to zero, so at(8, 0) is
  // exactly 08:00:00.
  const auto at = [](int h, int m, int s = 0, long long us = 0) { return FakeScheduleClock::at(h, m, s, us); };
  // The window runs from 22:00 to 06:00, across midnight. At 12:00 the expected wait is 10h, to
  // 22:00 the same day.
  const Window night{.start = {.h = 22}, .end = {.h = 6}};
  const Window day_inclusive{.start = {.h = 8}, .end = {.h = 17}, .start_inclusive = true, .end_inclusive = true};
  // The flagged cases show that an excluded start gives a wait of zero at its instant, even while
  // the filter is inactive. At an excluded end (17:00) the wait is 15h, counted to the 08:00 bound
  // itself and not to the first microsecond after it.
  const Window day_exclusive{.start = {.h = 8}, .end = {.h = 17}, .start_inclusive = false, .end_inclusive = false};
  // Equal, both-inclusive bounds open for exactly one microsecond. One microsecond later the wait
  // is a full day less 1us, to the next noon.
  const Window instant{.start = {.h = 12}, .end = {.h = 12}, .start_inclusive = true, .end_inclusive = true};
  // The same equal bounds with the end excluded never open, yet the wait still counts down to
  // 12:00 and is zero there. Equal bounds at midnight, as in the all-day cases, instead cover the
  // whole day whatever the flags.
  const Window never{.start = {.h = 12}, .end = {.h = 12}, .start_inclusive = true, .end_inclusive = false};
  // The start lies 700 ns past 10:00, between microsecond ticks. The cases expect it to be rounded
  // up to 10:00:00.000001, so the wait from 09:00 is 1h + 1us.
  const Window odd_nanos{.start = {.h = 10, .nanos = 700}, .end = {.h = 11}};
  const std::vector<Case> cases = {
      {"wrapping, before midnight", night, at(23, 0), true, 0us},
      {"wrapping, after midnight", night, at(3, 0), true, 0us},
      {"wrapping, midday", night, at(12, 0), false, 10h},
      {"inclusive start", day_inclusive, at(8, 0), true, 0us},
      {"inclusive end", day_inclusive, at(17, 0), true, 0us},
      {"just past the end", day_inclusive, at(17, 0, 0, 1), false, 14h + 59min + 59s + 999999us},
      {"exclusive start at its instant", day_exclusive, at(8, 0), false, 0us},
      {"exclusive start a microsecond later", day_exclusive, at(8, 0, 0, 1), true, 0us},
      {"exclusive end at its instant", day_exclusive, at(17, 0), false, 15h},
      {"all day, flags clear", Window{.start_inclusive = false, .end_inclusive = false}, at(12, 34), true, 0us},
      {"all day, flags set", Window{.start_inclusive = true, .end_inclusive = true}, at(0, 0), true, 0us},
      {"all day, start only", Window{.start_inclusive = true, .end_inclusive = false}, at(23, 59, 59, 999999),
       true, 0us},
      {"no window", std::nullopt, at(5, 0), true, 0us},
      {"one-microsecond window, at it", instant, at(12, 0), true, 0us},
      {"one-microsecond window, after it", instant, at(12, 0, 0, 1), false, 24h - 1us},
      {"window that never opens, at its start", never, at(12, 0), false, 0us},
      {"window that never opens, before", never, at(11, 0), false, 1h},
      {"start off the microsecond grid, before", odd_nanos, at(9, 0), false, 1h + 1us},
      {"start off the microsecond grid, just before", odd_nanos, at(10, 0), false, 1us},
      {"start off the microsecond grid, just after", odd_nanos, at(10, 0, 0, 1), true, 0us},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh clock and filter for each case, so no active set or clock state carries over between
    // cases.
    auto clock = std::make_shared<FakeScheduleClock>(c.at);
    ConceptFilter f(concepts({{.id = "c", .window = c.window}}), clock);
    EXPECT_EQ(f.is_active(), c.active);
    EXPECT_EQ(f.time_until_active(), c.until);
  }
}

// Three windows share the 10:00 start, and the later duplicate of "a" replaces that concept's
// window but not its position. At 09:00 the smallest wait is 1h.
TEST(ScheduleTest, NextActivationTakesTheSmallestWaitAndTheFirstConceptOnATie) {
  auto clock = std::make_shared<FakeScheduleClock>(FakeScheduleClock::at(9, 0));
  // The same start written three ways, so the result shows which concept won.
  // "a" appears again last: it keeps its first place and takes the later window.
  ConceptFilter f(concepts({
                      {.id = "a", .window = Window{.start = {.h = 10}, .end = {.h = 11}}},
                      {.id = "b", .window = Window{.start = {.m = 600}, .end = {.h = 11}}},
                      {.id = "late", .window = Window{.start = {.h = 12}, .end = {.h = 13}}},
                      {.id = "a", .window = Window{.start = {.s = 36000}, .end = {.h = 11}}},
                  }),
                  clock);
  EXPECT_FALSE(f.is_active());
  EXPECT_EQ(f.time_until_active(), 1h);
  // The serialized forms are compared, so only {.s = 36000}, the replacement window of "a",
  // matches. The other spellings of 10:00 would not.
  EXPECT_EQ(f.next_active_time_of_day()->SerializeAsString(), make_tod({.s = 36000}).SerializeAsString());

  // While a window is open the wait is zero and the start is that window's.
  clock->set(FakeScheduleClock::at(12, 30));
  EXPECT_EQ(f.time_until_active(), 0us);
  EXPECT_EQ(f.next_active_time_of_day()->hours(), 12);
}

// Concept c's one-second window, 12:00:00 to 12:00:01, is open at construction, 12:00:00.5.
// Concept d's opens at 18:00.
TEST(ScheduleTest, ActiveSetFollowsRefreshesWhileTheWaitFollowsTheClock) {
  auto clock = std::make_shared<FakeScheduleClock>(FakeScheduleClock::at(12, 0, 0, 500000));
  ConceptFilter f(concepts({{.id = "c", .window = Window{.start = {.h = 12}, .end = {.h = 12, .s = 1}}},
                            {.id = "d", .window = Window{.start = {.h = 18}, .end = {.h = 19}}}}),
                  clock);
  auto data = parse<api::Data>(R"pb(concepts { id: "c" value: 0.5 } concepts { id: "d" value: 0.5 })pb");
  ASSERT_TRUE(f.is_active());

  // Two seconds past noon, c's window has closed, but the active set still holds c.
  clock->set(FakeScheduleClock::at(12, 0, 2));
  EXPECT_TRUE(f.is_active());  // until the next refresh
  // The wait is read from the clock on each call: 18:00 minus 12:00:02 gives 6h - 2s.
  EXPECT_EQ(f.time_until_active(), 6h - 2s);
  auto copy = data;
  // Filtering uses the stale active set: c's concept passes and d's is dropped.
  EXPECT_TRUE(f.filter(copy));
  ASSERT_EQ(copy.concepts_size(), 1);
  EXPECT_EQ(copy.concepts(0).id(), "c");

  // The refresh recomputes the set from the clock, and no window is open at 12:00:02.
  f.refresh_active_configs();
  EXPECT_FALSE(f.is_active());
  copy = data;
  // With nothing active, every concept is dropped and filter reports false.
  EXPECT_FALSE(f.filter(copy));
  EXPECT_EQ(copy.concepts_size(), 0);

  // At 18:30 d's window is open, so after a refresh only d passes.
  clock->set(FakeScheduleClock::at(18, 30));
  f.refresh_active_configs();
  copy = data;
  EXPECT_TRUE(f.filter(copy));
  ASSERT_EQ(copy.concepts_size(), 1);
  EXPECT_EQ(copy.concepts(0).id(), "d");
}

// Reads the default clock between two system-clock readings floored to microseconds.
TEST(ScheduleTest, SystemClockGivesTheCurrentUtcTimeOfDay) {
  const auto before = std::chrono::floor<Micros>(std::chrono::system_clock::now());
  const api::TimeOfDay tod = _now_tod(*system_schedule_clock());
  const auto after = std::chrono::floor<Micros>(std::chrono::system_clock::now());
  const auto since_midnight = [](auto t) { return t - std::chrono::floor<std::chrono::days>(t); };
  // Rebuilds microseconds since midnight from the returned parts to compare with both readings.
  const Micros got = std::chrono::hours(tod.hours()) + std::chrono::minutes(tod.minutes()) +
                     std::chrono::seconds(tod.seconds()) + Micros(tod.nanos() / 1000);
  // The nanos part holds whole microseconds only.
  EXPECT_EQ(tod.nanos() % 1000, 0);
  // If midnight passed between the readings, the interval wraps and the bounds check is skipped.
  if (since_midnight(after) >= since_midnight(before)) {  // not across midnight
    EXPECT_GE(got, since_midnight(before));
    EXPECT_LE(got, since_midnight(after));
  }
}

}  // namespace
}  // namespace quelvora_protocol::utils::auto_annotation_task
