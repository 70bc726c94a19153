#include "quelvora_protocol/utils/auto_annotation_task/metrics.h"

#include <cmath>
#include <cstdio>

#include "quelvora_protocol/utils/text.h"

namespace quelvora_protocol::utils::auto_annotation_task {

UtcTime utc_now() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// ---------------------------------------------------------------------------
// TaskMetrics

namespace {

std::string span_text(const std::optional<TaskMetrics::Micros>& d) {
  if (!d) return "None";
  return shortest_real(static_cast<double>(d->count()) / 1e6) + "s";
}

std::string time_text(const std::optional<UtcTime>& t) {
  if (!t) return "None";
  const auto day = std::chrono::floor<std::chrono::days>(*t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{*t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long long>(hms.hours().count()),
                static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()),
                static_cast<long long>(hms.subseconds().count()));
  return buf;
}

}  // namespace

std::string TaskMetrics::to_string() const {
  std::string s = "TaskMetrics(";
  auto add = [&s](const char* name, const std::string& value) {
    if (s.back() != '(') s += ", ";
    s += name;
    s += '=';
    s += value;
  };
  add("frames_processed", std::to_string(frames_processed));
  add("frames_dropped", std::to_string(frames_dropped));
  add("frames_skipped", std::to_string(frames_skipped));
  add("annotations_uploaded", std::to_string(annotations_uploaded));
  add("annotations_failed", std::to_string(annotations_failed));
  add("annotations_dropped", std::to_string(annotations_dropped));
  add("batches_uploaded", std::to_string(batches_uploaded));
  add("batches_failed", std::to_string(batches_failed));
  add("batches_dropped", std::to_string(batches_dropped));
  add("avg_upload_latency", span_text(avg_upload_latency));
  add("max_upload_latency", span_text(max_upload_latency));
  add("last_upload_latency", span_text(last_upload_latency));
  add("avg_stream_delay", span_text(avg_stream_delay));
  add("max_stream_delay", span_text(max_stream_delay));
  add("last_stream_delay", span_text(last_stream_delay));
  add("upload_queue_size", std::to_string(upload_queue_size));
  add("current_frame_drop_chance", shortest_real(current_frame_drop_chance));
  add("start_frame_time", span_text(start_frame_time));
  add("end_frame_time", span_text(end_frame_time));
  add("start_time", time_text(start_time));
  add("end_time", time_text(end_time));
  return s + ")";
}

std::string TaskMetrics::current_frame_drop_chance_str() const {
  return fixed(current_frame_drop_chance * 100, 2) + "%";
}

std::string TaskMetrics::_seconds_str(std::optional<Micros> duration) {
  if (!duration) return "N/A";
  return fixed(static_cast<double>(duration->count()) / 1e6, 3) + "s";
}

std::optional<TaskMetrics::DurationProto> TaskMetrics::_duration_proto(
    std::optional<Micros> duration) {
  if (!duration) return std::nullopt;
  // Integer division truncates toward zero, so seconds and nanos share the
  // span's sign, as the well-known type requires.
  DurationProto d;
  d.set_seconds(duration->count() / 1000000);
  d.set_nanos(static_cast<std::int32_t>(duration->count() % 1000000 * 1000));
  return d;
}

std::optional<google::protobuf::Timestamp> TaskMetrics::_timestamp_proto(
    std::optional<UtcTime> timestamp) {
  if (!timestamp) return std::nullopt;
  // Seconds floor toward the past; nanos are never negative.
  const auto secs = std::chrono::floor<std::chrono::seconds>(*timestamp);
  google::protobuf::Timestamp t;
  t.set_seconds(secs.time_since_epoch().count());
  t.set_nanos(static_cast<std::int32_t>((*timestamp - secs).count() * 1000));
  return t;
}

std::optional<google::protobuf::UInt64Value> TaskMetrics::_frame_time_proto(
    std::optional<Micros> frame_time) {
  if (!frame_time || frame_time->count() < 0) return std::nullopt;
  const double seconds = static_cast<double>(frame_time->count()) / 1e6;
  google::protobuf::UInt64Value v;
  v.set_value(static_cast<std::uint64_t>(std::trunc(seconds * 1000.0)));
  return v;
}

}  // namespace quelvora_protocol::utils::auto_annotation_task
