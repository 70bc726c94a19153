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
#include "quelvora_protocol/utils/thread_pool_executor_limited_deque.h"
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

// ---------------------------------------------------------------------------
// MetricsCollector: the thread-safe accumulator of one task's metrics.
//
// A period runs from construction (or the previous pop()) to the next pop().
// Counts, running values and the frame-time range describe the period's
// events alone; current_frame_drop_chance is a level and carries over.
//  - frame times: start_frame_time is the first recorded in the period,
//    end_frame_time the latest recorded (not the smallest and largest);
//  - running values (upload latency; stream delay of processed and skipped
//    frames): last, largest and an incremental mean avg + (x - avg) / n, the
//    quotient taken to the nearest microsecond with halves to the even one
//    (1 us then 2 us give 1 us). Delays may be negative.
// pop() reads the wall clock once, copies the period out and starts the next
// at that same instant, all under the lock: every event falls into exactly one
// period, and one snapshot's end_time is the next one's start_time. Outside
// the lock it fills in the snapshot's upload_queue_size (the executor's
// pending count at that moment) and end_time. The collector's own record
// keeps end_time unset and upload_queue_size 0.
//
// Nothing is validated: counts are added and the chance stored as given.
//
// Thread-safety: every member may be called from any thread (the task's frame
// reader, the upload worker, a thread that makes the upload pool drop a batch,
// the metrics uploader). The lock is a leaf: nothing else is taken or called
// while it is held, and each recording is atomic with respect to pop().
// Lifetime: shares the upload executor with its task.
class MetricsCollector : public FrameEventRecorder {
 public:
  using Micros = std::chrono::microseconds;

  explicit MetricsCollector(std::shared_ptr<ThreadPoolExecutorLimitedDeque> upload_executor,
                            WallClock clock = utc_now);
  MetricsCollector(const MetricsCollector&) = delete;
  MetricsCollector& operator=(const MetricsCollector&) = delete;

  void record_frame_processed(Micros frame_time, Micros delay) override;
  void record_frame_dropped(Micros frame_time) override;
  void record_frame_skipped(Micros frame_time, Micros delay) override;
  void record_annotations_uploaded(std::int64_t count, Micros latency);
  void record_annotations_failed(std::int64_t count, Micros latency);
  void record_batch_dropped(std::int64_t count);
  void update_frame_drop_chance(double frame_drop_chance);

  // The period that ends now; the next one begins at its end_time.
  TaskMetrics pop();

  // The period in progress, with its sample counts (for inspection).
  struct Current {
    TaskMetrics metrics;
    std::int64_t stream_delay_count = 0;
    std::int64_t upload_latency_count = 0;
  };
  Current current() const;

 private:
  // Each runs with _lock held.
  void _reset_cumulative_metrics(UtcTime new_start_time);
  void _update_stream_delay(Micros delay);
  void _update_upload_latency(Micros latency);
  void _update_frame_time(Micros frame_time);

  const std::shared_ptr<ThreadPoolExecutorLimitedDeque> _upload_executor;
  const WallClock clock_;
  mutable std::mutex _lock;
  TaskMetrics _m;                          // guarded by _lock
  std::int64_t stream_delay_count = 0;    // guarded by _lock
  std::int64_t upload_latency_count = 0;  // guarded by _lock
};

// ---------------------------------------------------------------------------
// MetricsUploader: posts a task's metrics to the platform once per period.
//
// A background thread of its own waits `upload_interval` (measured afresh
// after each upload ends), takes the period with the collector's pop(), writes
// it to the task log at debug level as
//   "task metrics: frames_processed=N, frames_dropped=N, ..., current_frame_drop_chance=P%"
// (with the period's end_frame_time as the frame time) and posts it as one
// RunnerReplicaTaskMetrics through the client's STUB, with the client's
// metrics_timeout as the call's deadline. Absent values leave their fields
// unset; annotations_failed carries the failed and the dropped annotations.
// When stop() sets the stop event, the thread makes one final upload at once
// (covering the last, possibly short, period) and ends.
//
// Failures never leave the thread: an error of one upload (the call failed,
// ran past its deadline, the platform could not be reached) is logged at error
// level with its traceback as "Failed to upload task metrics"; a response
// whose status is not SUCCESS is logged as the warning
// "Failed to upload task metrics: <status in text format>". That period is
// lost either way (not sent again), and the next interval proceeds.
//
// States: created -> running (start) -> finishing (stop: final upload) ->
// stopped (thread ended); start() from stopped runs a new thread, start()
// while a thread is alive (running or finishing) does nothing. stop(wait)
// waits at most `timeout` for the thread and does not report whether it
// ended. The thread does not keep the process alive: it owns (shared_ptr)
// the collector, client and logger, so destroying the uploader never cuts it
// short; destroying it also sets the stop event, so a forgotten uploader ends
// after its final upload instead of posting for ever.
//
// Thread-safety: start() and stop() may be called from any thread (the task
// calls them from its worker or from whichever thread stops it). The client
// must allow calls from this thread while the task uploads annotations on
// another.
class MetricsUploader {
 public:
  MetricsUploader(std::shared_ptr<MetricsCollector> metrics_collector,
                  std::shared_ptr<quelvora::client::Inputs> client, std::string input_id,
                  std::string task_id, std::string model_version_id,
                  std::chrono::duration<double> upload_interval, std::shared_ptr<Logger> logger);
  ~MetricsUploader();
  MetricsUploader(const MetricsUploader&) = delete;
  MetricsUploader& operator=(const MetricsUploader&) = delete;

  void start();
  void stop(bool wait = true, double timeout = 10.0);
  // Joins the thread if it has ended, without ever waiting for it (a stop
  // without waiting, or one whose wait ran out, leaves it unjoined, and an
  // ended thread that nobody joins keeps its stack). True when no thread is
  // held any more.
  bool try_join();

  // Held but not sent: no request carries them.
  const std::string& input_id() const { return _input_id; }
  const std::string& model_version_id() const { return _model_version_id; }

  struct State;  // what the thread shares

 private:
  const std::string _input_id;
  const std::string _model_version_id;
  const std::shared_ptr<State> state_;
  std::mutex thread_mu_;  // serialises start/stop on the handle
  std::optional<NamedThread> _thread;  // guarded by thread_mu_
};

}  // namespace quelvora_protocol::utils::auto_annotation_task
