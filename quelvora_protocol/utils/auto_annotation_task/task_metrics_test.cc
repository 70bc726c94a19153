/*
 * Checks TaskMetrics' text and wire helpers on hand-built records, with no collector or uploader.
 * It covers empty defaults, second and percent texts, the sign rules of Duration and Timestamp,
 * and millisecond frame times that drop negative values.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "quelvora_protocol/utils/auto_annotation_task/metrics.h"

namespace quelvora_protocol::utils::auto_annotation_task {
namespace {

using namespace std::chrono_literals;
using Micros = std::chrono::microseconds;

// An empty record leaves every optional wire field unset, yet the drop chance still prints as
// 0.00%.
TEST(TaskMetricsTest, DefaultRecordHasNoValues) {
  const TaskMetrics m;
  for (const std::string& s :
       {m.avg_upload_latency_str(), m.max_upload_latency_str(), m.last_upload_latency_str(),
        m.avg_stream_delay_str(), m.max_stream_delay_str(), m.last_stream_delay_str()}) {
    EXPECT_EQ(s, "N/A");
  }
  EXPECT_EQ(m.current_frame_drop_chance_str(), "0.00%");
  EXPECT_FALSE(m.avg_upload_latency_proto() || m.max_upload_latency_proto() ||
               m.last_upload_latency_proto() || m.avg_stream_delay_proto() ||
               m.max_stream_delay_proto() || m.last_stream_delay_proto());
  EXPECT_FALSE(m.start_frame_time_proto() || m.end_frame_time_proto());
  EXPECT_FALSE(m.start_time_proto() || m.end_time_proto());
}

// Seconds are rounded to three decimals and never split into minutes or hours: 12345678 µs gives
// 12.346s, and 25 h 1 min 1.5 s gives 90061.500s. A sub-millisecond negative keeps its sign as
// -0.000s.
TEST(TaskMetricsTest, SecondsAndPercentTexts) {
  const struct {
    Micros d;
    const char* want;
  } spans[] = {
      {1500ms, "1.500s"},
      {Micros(12345678), "12.346s"},
      {-250ms, "-0.250s"},
      {0s, "0.000s"},
      {25h + 1min + 1500ms, "90061.500s"},
      {Micros(400), "0.000s"},
      {Micros(-400), "-0.000s"},
  };
  for (const auto& c : spans) EXPECT_EQ(TaskMetrics::_seconds_str(c.d), c.want) << c.d.count();

  const struct {
    double chance;
    const char* want;
  } chances[] = {{0.0, "0.00%"}, {0.07, "7.00%"}, {0.333333, "33.33%"}, {0.9, "90.00%"},
                 {0.125, "12.50%"}};
  for (const auto& c : chances) {
    TaskMetrics m;
    m.current_frame_drop_chance = c.chance;
    EXPECT_EQ(m.current_frame_drop_chance_str(), c.want);
  }

  TaskMetrics m;
  m.max_stream_delay = -250ms;
  EXPECT_EQ(m.max_stream_delay_str(), "-0.250s");
}

// As protobuf Duration requires, seconds and nanos share a sign: -1.5 s becomes -1 seconds and
// -500000000 nanos.
TEST(TaskMetricsTest, DurationWireFormKeepsTheSignInBothParts) {
  const struct {
    Micros d;
    std::int64_t seconds;
    std::int32_t nanos;
  } cases[] = {
      {1250ms, 1, 250000000},
      {-250ms, 0, -250000000},
      {-1500ms, -1, -500000000},
      {0s, 0, 0},
      {Micros(1), 0, 1000},
  };
  for (const auto& c : cases) {
    TaskMetrics m;
    m.last_upload_latency = c.d;
    const auto d = m.last_upload_latency_proto();
    ASSERT_TRUE(d) << c.d.count();
    EXPECT_EQ(d->seconds(), c.seconds) << c.d.count();
    EXPECT_EQ(d->nanos(), c.nanos) << c.d.count();
  }
}

// Frame times become whole milliseconds, truncated. A value below 1 ms is present and zero, and a
// negative value gives no field at all.
TEST(TaskMetricsTest, FrameTimeWireFormIsTruncatedMilliseconds) {
  const struct {
    Micros t;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {2500ms, 2500},
      {Micros(999999), 999},
      {Micros(900), 0},        // below a millisecond: present, zero
      {1h, 3600000},
      {Micros(1005000), 1004},  // 1.005 s is a little less than that as a double
      {0s, 0},
      {Micros(-1), std::nullopt},  // never wrapped into the unsigned field
      {-2500ms, std::nullopt},
  };
  for (const auto& c : cases) {
    TaskMetrics m;
    m.start_frame_time = c.t;
    m.end_frame_time = c.t;
    for (const auto& v : {m.start_frame_time_proto(), m.end_frame_time_proto()}) {
      ASSERT_EQ(v.has_value(), c.want.has_value()) << c.t.count();
      if (v) {
        EXPECT_EQ(v->value(), *c.want) << c.t.count();
      }
    }
  }
}

// Unlike Duration, Timestamp nanos are never negative: 0.5 s before the epoch is -1 seconds plus
// 500000000 nanos.
TEST(TaskMetricsTest, TimestampWireForm) {
  using namespace std::chrono;
  const struct {
    UtcTime t;
    std::int64_t seconds;
    std::int32_t nanos;
  } cases[] = {
      {sys_days{2024y / January / 2} + 3h + 4min + 5s + Micros(678901), 1704164645, 678901000},
      {UtcTime{}, 0, 0},
      {UtcTime{} - 500ms, -1, 500000000},
  };
  for (const auto& c : cases) {
    TaskMetrics m;
    m.start_time = c.t;
    m.end_time = c.t;
    for (const auto& ts : {m.start_time_proto(), m.end_time_proto()}) {
      ASSERT_TRUE(ts);
      EXPECT_EQ(ts->seconds(), c.seconds);
      EXPECT_EQ(ts->nanos(), c.nanos);
    }
  }
}

}  // namespace
}  // namespace quelvora_protocol::utils::auto_annotation_task
