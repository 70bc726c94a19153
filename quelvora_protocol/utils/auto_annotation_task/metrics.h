// Metrics of one auto-annotation task: the period record TaskMetrics, the
// thread-safe MetricsCollector that accumulates it, and the MetricsUploader
// that posts one record per period to the platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include "quelvora_protocol/utils/auto_annotation_task/logger.h"
#include "quelvora_protocol/utils/event.h"
#include "quelvora_protocol/utils/threads.h"

namespace quelvora::client {
class Inputs;
}

namespace quelvora_protocol::utils::auto_annotation_task {

// A wall-clock date-time in UTC, held to the microsecond.
using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;
using WallClock = std::function<UtcTime()>;

// The current wall-clock time, cut to the microsecond.
UtcTime utc_now();

// ---------------------------------------------------------------------------
// TaskMetrics: the record of one reporting period of a task.
//
// A plain value: every field has a default (a default-built record is the zero
// state of a period), a copy shares nothing with its original, and records
// compare field by field. Time spans and date-times are absent (nullopt) while
// the period has no value for them.
//
// Derived forms, computed afresh on every call:
//  - *_str of the six time spans: "N/A" when absent, else the seconds with
//    exactly three decimals and "s" ("1.500s", "-0.250s", "90061.500s");
//  - current_frame_drop_chance_str: the chance times 100 with two decimals
//    and "%" ("33.33%");
//  - *_proto of the six time spans: a Duration whose seconds and nanos both
//    carry the span's sign (-1.5 s: -1 s, -500000000 ns); absent -> nullopt;
//  - start_frame_time_proto / end_frame_time_proto: a UInt64Value of whole
//    milliseconds, the seconds (a double) times 1000 cut toward zero, so
//    1.005 s gives 1004; absent, and also negative (a stream's time stamps
//    may begin below zero, which no unsigned field can hold), -> nullopt;
//  - start_time_proto / end_time_proto: a Timestamp of the same instant.
// Text forms never consult the locale.
//
// Thread-safety: none; a record is a value. The collector guards its live
// record; a snapshot belongs to whoever took it.
struct TaskMetrics {
  using Micros = std::chrono::microseconds;

  std::int64_t frames_processed = 0;
  std::int64_t frames_dropped = 0;
  std::int64_t frames_skipped = 0;
  std::int64_t annotations_uploaded = 0;
  std::int64_t annotations_failed = 0;
  std::int64_t annotations_dropped = 0;
  std::int64_t batches_uploaded = 0;
  std::int64_t batches_failed = 0;
  std::int64_t batches_dropped = 0;
  std::optional<Micros> avg_upload_latency;
  std::optional<Micros> max_upload_latency;
  std::optional<Micros> last_upload_latency;
  std::optional<Micros> avg_stream_delay;
  std::optional<Micros> max_stream_delay;
  std::optional<Micros> last_stream_delay;
  std::int64_t upload_queue_size = 0;
  double current_frame_drop_chance = 0.0;
  std::optional<Micros> start_frame_time;
  std::optional<Micros> end_frame_time;
  std::optional<UtcTime> start_time;
  std::optional<UtcTime> end_time;

  bool operator==(const TaskMetrics&) const = default;
  // "TaskMetrics(frames_processed=0, ..., end_time=None)": every field with its
  // value, in declaration order (spans in seconds, date-times in ISO 8601).
  std::string to_string() const;

  std::string avg_upload_latency_str() const { return _seconds_str(avg_upload_latency); }
  std::string max_upload_latency_str() const { return _seconds_str(max_upload_latency); }
  std::string last_upload_latency_str() const { return _seconds_str(last_upload_latency); }
  std::string avg_stream_delay_str() const { return _seconds_str(avg_stream_delay); }
  std::string max_stream_delay_str() const { return _seconds_str(max_stream_delay); }
  std::string last_stream_delay_str() const { return _seconds_str(last_stream_delay); }

  using DurationProto = google::protobuf::Duration;
  std::optional<DurationProto> avg_upload_latency_proto() const {
    return _duration_proto(avg_upload_latency);
  }
  std::optional<DurationProto> max_upload_latency_proto() const {
    return _duration_proto(max_upload_latency);
  }
  std::optional<DurationProto> last_upload_latency_proto() const {
    return _duration_proto(last_upload_latency);
  }
  std::optional<DurationProto> avg_stream_delay_proto() const {
    return _duration_proto(avg_stream_delay);
  }
  std::optional<DurationProto> max_stream_delay_proto() const {
    return _duration_proto(max_stream_delay);
  }
  std::optional<DurationProto> last_stream_delay_proto() const {
    return _duration_proto(last_stream_delay);
  }

  std::string current_frame_drop_chance_str() const;

  std::optional<google::protobuf::UInt64Value> start_frame_time_proto() const {
    return _frame_time_proto(start_frame_time);
  }
  std::optional<google::protobuf::UInt64Value> end_frame_time_proto() const {
    return _frame_time_proto(end_frame_time);
  }
  std::optional<google::protobuf::Timestamp> start_time_proto() const {
    return _timestamp_proto(start_time);
  }
  std::optional<google::protobuf::Timestamp> end_time_proto() const {
    return _timestamp_proto(end_time);
  }

  static std::string _seconds_str(std::optional<Micros> duration);
  static std::optional<DurationProto> _duration_proto(std::optional<Micros> duration);
  static std::optional<google::protobuf::Timestamp> _timestamp_proto(
      std::optional<UtcTime> timestamp);
  static std::optional<google::protobuf::UInt64Value> _frame_time_proto(
      std::optional<Micros> frame_time);
};

}  // namespace quelvora_protocol::utils::auto_annotation_task
