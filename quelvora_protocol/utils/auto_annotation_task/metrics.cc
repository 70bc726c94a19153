/*
 * Implements the text and protobuf forms of TaskMetrics and the MetricsCollector that accumulates
 * one reporting period of a task. Each record_* call holds the collector's mutex for its whole
 * update: it bumps counters and folds latency or delay samples into last, largest and a running
 * mean rounded half to even. pop() reads the clock once, copies the live record and resets it to a
 * new period that starts at that instant. It then fills the snapshot's queue size and end time
 * after releasing the lock.
 */
#include "quelvora_protocol/utils/auto_annotation_task/metrics.h"

#include <cmath>
#include <cstdio>

#include "quelvora_protocol/utils/text.h"

namespace quelvora_protocol::utils::auto_annotation_task {

UtcTime utc_now() {
  // system_clock may tick finer than a microsecond; floor cuts toward the past, so the result
  // never lies after the real instant, also before the epoch.
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// ---------------------------------------------------------------------------
// TaskMetrics

namespace {

// Microseconds become seconds by division, so 1500 us is formatted from 0.0015 before the "s" is
// added; absent gives "None", unlike the "N/A" of _seconds_str.
std::string span_text(const std::optional<TaskMetrics::Micros>& d) {
  if (!d) return "None";
  return shortest_real(static_cast<double>(d->count()) / 1e6) + "s";
}

std::string time_text(const std::optional<UtcTime>& t) {
  if (!t) return "None";
  // Flooring to days gives midnight of the same UTC day even before the epoch, so the remainder
  // passed to hh_mm_ss lies in [0, 24h) and every printed field is non-negative.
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
  // s ends in '(' only before the first field is added, so that field gets no leading comma.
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
  // The remainder lies within ±999999 us, so its nanoseconds stay below 1e9 in magnitude and fit
  // int32.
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
  // For 1 us before the epoch, secs is -1 s and the remainder 999999 us, giving seconds -1 and
  // nanos 999999000.
  t.set_nanos(static_cast<std::int32_t>((*timestamp - secs).count() * 1000));
  return t;
}

std::optional<google::protobuf::UInt64Value> TaskMetrics::_frame_time_proto(
    std::optional<Micros> frame_time) {
  // A negative span is turned away before the conversion, since a double whose truncation is below
  // zero has no defined conversion to uint64.
  if (!frame_time || frame_time->count() < 0) return std::nullopt;
  const double seconds = static_cast<double>(frame_time->count()) / 1e6;
  google::protobuf::UInt64Value v;
  v.set_value(static_cast<std::uint64_t>(std::trunc(seconds * 1000.0)));
  return v;
}

// ---------------------------------------------------------------------------
// MetricsCollector

namespace {

// num / den to the nearest integer, halves to the even one; den > 0. The
// remainder is kept in [0, den) so the comparison with den / 2 is exact.
std::int64_t div_round_half_even(__int128 num, std::int64_t den) {
  // Integer division truncates toward zero, so a negative num leaves a negative remainder; moving
  // it into [0, den) with q lowered by one makes q the floor. Example -3 / 2: q -1, r -1 becomes q
  // -2, r 1.
  __int128 q = num / den;
  __int128 r = num % den;
  if (r < 0) {
    r += den;
    q -= 1;
  }
  const __int128 twice = 2 * r;
  // Round up past the half, or at exactly the half when the floor is odd. For -3 / 2, twice is 2
  // == den and q -2 is even, so -1.5 gives -2; for 1 / 2, q 0 stays, so 0.5 gives 0.
  if (twice > den || (twice == den && (q & 1) != 0)) q += 1;
  return static_cast<std::int64_t>(q);
}

// The running mean after a new sample: avg + (x - avg) / n. The difference is
// taken in 128 bits, so extreme samples cannot overflow it; the result lies
// between avg and x.
TaskMetrics::Micros running_mean(TaskMetrics::Micros avg, TaskMetrics::Micros x,
                                 std::int64_t n) {
  const __int128 diff = static_cast<__int128>(x.count()) - avg.count();
  return avg + TaskMetrics::Micros(div_round_half_even(diff, n));
}

void fold(TaskMetrics::Micros sample, std::optional<TaskMetrics::Micros>& last,
          std::optional<TaskMetrics::Micros>& max, std::optional<TaskMetrics::Micros>& avg,
          std::int64_t& count) {
  // count is raised before the mean, so n includes the new sample: the second sample moves the
  // mean halfway, 1 ms then 2 ms giving 1.5 ms.
  last = sample;
  ++count;
  // max and avg are set and reset together, so an absent max marks the period's first sample,
  // which becomes last, largest and mean at once.
  if (!max) {
    max = sample;
    avg = sample;
    return;
  }
  if (sample > *max) max = sample;
  avg = running_mean(*avg, sample, count);
}

}  // namespace

MetricsCollector::MetricsCollector(std::shared_ptr<ThreadPoolExecutorLimitedDeque> upload_executor,
                                   WallClock clock)
    : _upload_executor(std::move(upload_executor)), clock_(std::move(clock)) {
  _m.start_time = clock_();
}

void MetricsCollector::record_frame_processed(Micros frame_time, Micros delay) {
  // The lock covers the count and both updates, so pop() sees a frame together with its delay or
  // neither.
  std::lock_guard lock(_lock);
  _m.frames_processed += 1;
  _update_frame_time(frame_time);
  _update_stream_delay(delay);
}

void MetricsCollector::record_frame_dropped(Micros frame_time) {
  std::lock_guard lock(_lock);
  _m.frames_dropped += 1;
  // A dropped frame widens the frame-time range but carries no delay sample.
  _update_frame_time(frame_time);
}

void MetricsCollector::record_frame_skipped(Micros frame_time, Micros delay) {
  std::lock_guard lock(_lock);
  _m.frames_skipped += 1;
  _update_frame_time(frame_time);
  _update_stream_delay(delay);
}

void MetricsCollector::record_annotations_uploaded(std::int64_t count, Micros latency) {
  std::lock_guard lock(_lock);
  // count is added unchecked, and the batch is counted even when count is 0.
  _m.annotations_uploaded += count;
  _m.batches_uploaded += 1;
  _update_upload_latency(latency);
}

void MetricsCollector::record_annotations_failed(std::int64_t count, Micros latency) {
  std::lock_guard lock(_lock);
  _m.annotations_failed += count;
  _m.batches_failed += 1;
  _update_upload_latency(latency);
}

void MetricsCollector::record_batch_dropped(std::int64_t count) {
  std::lock_guard lock(_lock);
  _m.annotations_dropped += count;
  _m.batches_dropped += 1;
}

void MetricsCollector::update_frame_drop_chance(double frame_drop_chance) {
  std::lock_guard lock(_lock);
  _m.current_frame_drop_chance = frame_drop_chance;
}

TaskMetrics MetricsCollector::pop() {
  std::unique_lock lock(_lock);
  // One clock read serves as this snapshot's end and the next period's start; it is taken under
  // the lock, so no event falls between them.
  const UtcTime now = clock_();
  TaskMetrics snapshot = _m;
  // The copy must precede the reset. The reset leaves current_frame_drop_chance alone, so it
  // carries into the next period.
  _reset_cumulative_metrics(now);
  lock.unlock();
  // Read after the collector's lock is released: the collector never holds
  // its lock while the pool's is taken.
  snapshot.upload_queue_size = _upload_executor ? _upload_executor->get_pending_queue_size() : 0;
  snapshot.end_time = now;
  return snapshot;
}

MetricsCollector::Current MetricsCollector::current() const {
  std::lock_guard lock(_lock);
  // The sample counts are handed out alongside the record, since TaskMetrics has no field for
  // them.
  return Current{_m, stream_delay_count, upload_latency_count};
}

void MetricsCollector::_reset_cumulative_metrics(UtcTime new_start_time) {
  _m.frames_processed = 0;
  _m.frames_dropped = 0;
  _m.frames_skipped = 0;
  _m.annotations_uploaded = 0;
  _m.annotations_failed = 0;
  _m.annotations_dropped = 0;
  _m.batches_uploaded = 0;
  _m.batches_failed = 0;
  _m.batches_dropped = 0;
  upload_latency_count = 0;
  _m.avg_upload_latency.reset();
  _m.max_upload_latency.reset();
  _m.last_upload_latency.reset();
  stream_delay_count = 0;
  _m.avg_stream_delay.reset();
  _m.max_stream_delay.reset();
  _m.last_stream_delay.reset();
  _m.start_frame_time.reset();
  _m.end_frame_time.reset();
  // end_time and upload_queue_size are never set on the live record, so they need no reset here.
  _m.start_time = new_start_time;
}

void MetricsCollector::_update_stream_delay(Micros delay) {
  fold(delay, _m.last_stream_delay, _m.max_stream_delay, _m.avg_stream_delay,
       stream_delay_count);
}

void MetricsCollector::_update_upload_latency(Micros latency) {
  fold(latency, _m.last_upload_latency, _m.max_upload_latency, _m.avg_upload_latency,
       upload_latency_count);
}

void MetricsCollector::_update_frame_time(Micros frame_time) {
  // Only the first frame of a period sets the start, while the end follows the latest call, so
  // out-of-order frame times can give a range such as 10 s to 7 s.
  if (!_m.start_frame_time) _m.start_frame_time = frame_time;
  _m.end_frame_time = frame_time;
}

}  // namespace quelvora_protocol::utils::auto_annotation_task
