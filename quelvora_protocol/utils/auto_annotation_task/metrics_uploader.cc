/*
 * Periodically takes the current period of task metrics out of a shared MetricsCollector, logs it
 * at debug level, turns it into a PostRunnerReplicaTaskMetricsRequest and posts it through the
 * client's stub. Everything the worker thread needs lives in a shared State, and the thread's
 * lambda holds its own reference to it, so the State outlives the uploader while the thread is
 * still finishing. start() launches one loop thread. The thread waits on stop_event for
 * upload_interval and uploads each time the wait times out. Once the event is set, it makes one
 * final upload and ends. Exceptions from an upload are logged and do not end the loop. start(),
 * stop() and try_join() coordinate through thread_mu_.
 */
#include <google/protobuf/text_format.h>

#include <string>

#include "quelvora/api/service.pb.h"
#include "quelvora/api/status_code.pb.h"
#include "quelvora/client/input.h"
#include "quelvora_protocol/utils/auto_annotation_task/metrics.h"

namespace quelvora_protocol::utils::auto_annotation_task {

// The constructor fills these fields before any thread exists. Afterwards only stop_event changes:
// stop() and the destructor set it, and start() clears it.
struct MetricsUploader::State {
  std::shared_ptr<MetricsCollector> mc;
  std::shared_ptr<quelvora::client::Inputs> client;
  std::string task_id;
  // How long each stop_event.wait_for waits between uploads.
  std::chrono::duration<double> upload_interval;
  std::shared_ptr<Logger> logger;
  Event stop_event;
};

namespace {

using State = MetricsUploader::State;

// Unlike the wire form, this line keeps annotations_failed and annotations_dropped apart. The
// duration texts come from the _str helpers, which print "N/A" for an empty value.
std::string debug_line(const TaskMetrics& m) {
  std::string s = "task metrics: frames_processed=" + std::to_string(m.frames_processed);
  s += ", frames_dropped=" + std::to_string(m.frames_dropped);
  s += ", frames_skipped=" + std::to_string(m.frames_skipped);
  s += ", annotations_uploaded=" + std::to_string(m.annotations_uploaded);
  s += ", annotations_failed=" + std::to_string(m.annotations_failed);
  s += ", annotations_dropped=" + std::to_string(m.annotations_dropped);
  s += ", avg_upload_latency=" + m.avg_upload_latency_str();
  s += ", max_upload_latency=" + m.max_upload_latency_str();
  s += ", last_upload_latency=" + m.last_upload_latency_str();
  s += ", avg_stream_delay=" + m.avg_stream_delay_str();
  s += ", max_stream_delay=" + m.max_stream_delay_str();
  s += ", last_stream_delay=" + m.last_stream_delay_str();
  s += ", upload_queue_size=" + std::to_string(m.upload_queue_size);
  s += ", current_frame_drop_chance=" + m.current_frame_drop_chance_str();
  return s;
}

// Counts are never negative unless a caller recorded nonsense; the unsigned
// wire fields then carry 0 rather than a wrapped huge number.
std::uint64_t count_field(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// The setter is a lambda rather than a pointer because calling a mutable_ accessor marks a message
// field as present. Calling it only when the optional has a value keeps has_...() false for empty
// values.
template <class Proto, class Setter>
void set_if(const std::optional<Proto>& value, Setter mutable_field) {
  if (value) *mutable_field() = *value;
}

// task_id comes from the uploader, not from the metrics. Counts pass through count_field, so a
// negative count becomes 0. For example, 3 failed plus 2 dropped annotations go out as
// annotations_failed=5.
quelvora::api::RunnerReplicaTaskMetrics to_wire(const TaskMetrics& m, const std::string& task_id) {
  quelvora::api::RunnerReplicaTaskMetrics w;
  w.set_task_id(task_id);
  set_if(m.start_time_proto(), [&] { return w.mutable_start_time(); });
  set_if(m.end_time_proto(), [&] { return w.mutable_end_time(); });
  set_if(m.start_frame_time_proto(), [&] { return w.mutable_start_frame_time(); });
  set_if(m.end_frame_time_proto(), [&] { return w.mutable_end_frame_time(); });
  w.set_frames_processed(count_field(m.frames_processed));
  w.set_frames_dropped(count_field(m.frames_dropped));
  w.set_frames_skipped(count_field(m.frames_skipped));
  w.set_annotations_uploaded(count_field(m.annotations_uploaded));
  // The request has no field of its own for dropped annotations: they count
  // as failed.
  w.set_annotations_failed(count_field(m.annotations_failed) +
                           count_field(m.annotations_dropped));
  set_if(m.avg_upload_latency_proto(), [&] { return w.mutable_avg_upload_latency(); });
  set_if(m.max_upload_latency_proto(), [&] { return w.mutable_max_upload_latency(); });
  set_if(m.last_upload_latency_proto(), [&] { return w.mutable_last_upload_latency(); });
  set_if(m.avg_stream_delay_proto(), [&] { return w.mutable_avg_stream_delay(); });
  set_if(m.max_stream_delay_proto(), [&] { return w.mutable_max_stream_delay(); });
  set_if(m.last_stream_delay_proto(), [&] { return w.mutable_last_stream_delay(); });
  w.set_upload_queue_size(count_field(m.upload_queue_size));
  w.set_current_frame_drop_chance(m.current_frame_drop_chance);
  return w;
}

void _upload_metrics(State& st) {
  // From here on the period is gone from the collector, whatever happens.
  const TaskMetrics m = st.mc->pop();
  // Every log line of this upload is tagged with the period's end frame time; the tests show the
  // prefix without a time when the period recorded no frame.
  const FrameTime at{m.end_frame_time};
  // The level is checked first so the long debug line is only built when it will be written.
  if (st.logger->is_enabled_for(quelvora::utils::logging::Level::debug)) {
    st.logger->debug(at, debug_line(m));
  }

  // Each request carries exactly one metrics entry, for this uploader's task.
  quelvora::api::PostRunnerReplicaTaskMetricsRequest request;
  *request.mutable_user_app_id() = st.client->user_app_id;
  *request.add_runner_replica_task_metrics() = to_wire(m, st.task_id);

  // The client's metrics_timeout is the deadline. The tests show that a failed or timed-out RPC
  // arrives here as an exception, while a delivered response with a non-SUCCESS status only
  // produces the warning below.
  const auto response =
      st.client->STUB->PostRunnerReplicaTaskMetrics(request, {}, st.client->metrics_timeout);
  if (response.status().code() != quelvora::api::SUCCESS) {
    std::string status;
    // The status is printed in protobuf text format, so the warning spans several lines, e.g.
    // code: FAILURE, then description: "quota".
    google::protobuf::TextFormat::PrintToString(response.status(), &status);
    st.logger->warning(at, "Failed to upload task metrics: " + status);
  }
}

// Catches every exception so one failed upload cannot end the loop thread; the logger's exception
// call records it at error level with its traceback.
void upload_logging_errors(State& st) {
  try {
    _upload_metrics(st);
  } catch (...) {
    st.logger->exception("Failed to upload task metrics");
  }
}

// wait_for returns false when the interval elapses without the event, which triggers an upload,
// and true once the event is set, which ends the loop.
void _upload_loop(const std::shared_ptr<State>& st) {
  while (!st->stop_event.wait_for(st->upload_interval)) upload_logging_errors(*st);
  // The final upload reports the last, possibly short, period.
  upload_logging_errors(*st);
}

}  // namespace

// Only fills the State; no thread starts until start().
MetricsUploader::MetricsUploader(std::shared_ptr<MetricsCollector> metrics_collector,
                                 std::shared_ptr<quelvora::client::Inputs> client,
                                 std::string input_id, std::string task_id,
                                 std::string model_version_id,
                                 std::chrono::duration<double> upload_interval,
                                 std::shared_ptr<Logger> logger)
    : _input_id(std::move(input_id)),
      _model_version_id(std::move(model_version_id)),
      state_(std::make_shared<State>()) {
  state_->mc = std::move(metrics_collector);
  state_->client = std::move(client);
  state_->task_id = std::move(task_id);
  state_->upload_interval = upload_interval;
  state_->logger = std::move(logger);
}

MetricsUploader::~MetricsUploader() {
  // The thread (if any) owns the state; it finishes with its final upload.
  state_->stop_event.set();
}

// The check runs under thread_mu_ so concurrent starts cannot launch two threads. A thread that is
// still alive, including one finishing its final upload after stop(), makes this a no-op.
void MetricsUploader::start() {
  std::lock_guard lock(thread_mu_);
  if (_thread && _thread->is_alive()) return;
  // Clearing the event before launching keeps an earlier stop() from making the new thread exit at
  // its first wait.
  state_->stop_event.clear();
  // No name of its own: it gets the next "Thread-N".
  _thread.emplace(std::string(), [st = state_] { _upload_loop(st); });
}

// The event is always set. The call returns at once when wait is false, when no thread was ever
// started, or when called from the uploader thread itself, which could never join itself. timeout
// is in seconds, and the thread may still be running when the call returns.
void MetricsUploader::stop(bool wait, double timeout) {
  std::lock_guard lock(thread_mu_);
  state_->stop_event.set();
  if (!wait || !_thread || _thread->is_current()) return;
  // Joins a thread that has ended already at once, too.
  _thread->join_for(std::chrono::duration<double>(timeout));
}

// Returns false while another call holds thread_mu_ or the thread is still running; returns true
// when no thread was started or it has been joined.
bool MetricsUploader::try_join() {
  // A waiting stop that holds the lock is joining the thread already.
  std::unique_lock lock(thread_mu_, std::try_to_lock);
  return lock.owns_lock() && (!_thread || _thread->try_join());
}

}  // namespace quelvora_protocol::utils::auto_annotation_task
