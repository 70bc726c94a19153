// The auto-annotation task: one long-running annotation job that a runner
// starts for an auto-annotation work item and stops on cancellation.
//
// Life of a task:
//  - create() checks the request in a fixed order (the first failure is
//    thrown, see create()) and builds the task's components. The one thread
//    that exists afterwards is the upload pool's consumer; no child runs
//    yet. A construction that fails after the upload pool was built shuts
//    the pool down (its consumer ended) before the error goes on.
//  - start() probes the media, configures the task for a live stream or a
//    file, starts the ffmpeg child (see auto_annotation_task_media.h for the
//    child's and the pipe's life) and the worker thread, and returns the
//    output announcing the task. A start that fails ends what it had started
//    (child killed and collected, pipe closed, upload pool shut down) before
//    its error goes on. A task starts at most once.
//  - The worker thread runs _run(): metrics uploader and upload watchdog,
//    the wait for the task's schedule, then every frame of the pipe through
//    the model, the concept filter and the annotation builder into the
//    run's batcher, whose batches the upload pool sends through the task's
//    own client. The platform hears of the run through notice annotations
//    ("task-active", "task-inactive", "skipping-frames", "predict-failure",
//    "empty-frames", "task-completed", "task-failed"). A run that nobody
//    stopped ends its child (it has normally ended by itself) and cleans up
//    itself; a stopped run leaves both to the stop. Either way the worker
//    marks the task done as its last step but one ("... done." is the last).
//  - stop(wait) sets the stop signal, ends the child (terminate when
//    waiting, kill otherwise; a waiting stop on the task's own worker, a
//    frame's model call that stops the runner, kills it too, since nothing
//    reads the child's output until that call returns), joins the worker
//    when waiting (never from the worker itself), drains and closes the pipe
//    unless the worker holds it, collects the child and releases the
//    components.
//
// What the task guarantees where its threads meet:
//  - Exactly one clean-up owner between the worker and a schedule that
//    closes as the run ends: the worker's decision to clean up and a stop's
//    stop signal are taken under one lock. When the worker got there first,
//    the stop made by the inactive handler (on the refresh thread) returns at
//    once after its notice; the worker's clean-up then joins the refresh
//    thread. Otherwise the worker finds the stop signal and leaves the
//    clean-up to the stop. So neither waits for the other.
//  - The same holds for a waiting stop on the worker itself (a frame's model
//    call that stops the runner): it never joins the worker nor takes the
//    mutex under which other stops join it; when the inactive handler's stop
//    came first, it does not join the refresh thread (that stop is joining
//    the worker), and when it came first, the handler's stop returns at once.
//  - The metrics uploader, the watchdog and the refresher are started by the
//    worker only while the task is not stopped, under the same lock, so a
//    stop that lands just after start() leaves nothing running for ever.
//  - The run's batcher is shared by the worker and the refresh thread (the
//    inactive notice): every use of it holds its lock, a notice's duplicate
//    test and add together and each drain whole, so no annotation is lost or
//    handed out twice and batches are submitted in batcher order.
//  - No error leaves the worker towards the runner: failures become the
//    "task-failed" notice; an error that comes after that (a refused notice,
//    a failed clean-up) ends the worker thread only, after the done marker,
//    and is reported on standard error as an error of that thread.
//
// Threads: create() and start() run on the runner's primary work loop, under
// its task lock. stop() may run on any thread, concurrently with another
// stop(), and takes no lock of the runner; is_done() may be called from any
// thread. The model's runner_item_predict() is called on the worker thread,
// outside the runner's input semaphore and with no current item id. The
// worker, the watchdog and the upload pool's threads hold the task alive
// (shared_ptr) while they use it; the callbacks stored in the task's
// components hold it weakly.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quelvora/api/service.pb.h"
#include "quelvora_protocol/auto_annotation_task_frames.h"
#include "quelvora_protocol/auto_annotation_task_media.h"
#include "quelvora_protocol/auto_annotation_task_settings.h"
#include "quelvora_protocol/task_interface.h"
#include "quelvora_protocol/utils/batcher.h"
#include "quelvora_protocol/utils/event.h"
#include "quelvora_protocol/utils/thread_pool_executor_limited_deque.h"
#include "quelvora_protocol/utils/threads.h"
#include "quelvora_protocol/utils/video_metadata.h"

namespace quelvora::client {
class Inputs;
}

namespace quelvora_protocol {

class BaseRunner;
class MediaContainer;
class RunnerHandle;

namespace utils {
class ChildProcess;
class Watchdog;
namespace auto_annotation_task {
class ConceptFilter;
class ConceptFilterRefresher;
class FrameDropChanceController;
class FrameLogger;
class Logger;
class MetricsCollector;
class MetricsUploader;
class ScheduleClock;
}  // namespace auto_annotation_task
}  // namespace utils

// The task id carried by a task's work-item id. Such an id reads "task-",
// then the task id (which never contains '-'), then optionally "-" and a
// suffix that may contain more dashes: "task-abc", "task-abc-7" and
// "task-abc-x-y" all give "abc".
// Throws ValueError when the id does not begin with "task-" (compared
// case-sensitively) or when the task id comes out empty ("task-",
// "task--abc"). Pure; thread-safe.
std::string extract_task_id_from_runner_item_id(const std::string& item_id);

// The latest frame time of an upload batch: the largest frame time (whole
// milliseconds) of 0 or more among the frames of its annotations, or none
// when no annotation carries such a frame.
std::optional<Micros> _get_annotations_batch_max_frame_time(
    const std::vector<quelvora::api::Annotation>& annotations);

// A time of day as "H:MM", then ":SS" when the seconds or the nanoseconds
// are not zero, then ".<nanoseconds>" (nine digits less their trailing
// zeros) when the nanoseconds are not zero: 9:05, 13:30:15, 7:00:00.5,
// 23:59:59.000000001. Fields are written as they are (a negative field keeps
// its sign in front of its zero padding).
std::string _format_time_of_day(const quelvora::api::TimeOfDay& tod);

// What a task may take from outside besides its request. Every member has a
// production default; tests replace them.
struct AutoAnnotationTaskOptions {
  // Default: the process's task_settings().
  std::optional<TaskSettings> settings{};
  // The monotonic clock and the uniform random source of frame reading.
  MonotonicClock clock{};
  UniformRandom random{};
  // The media probe. Default: utils::get_video_metadata, which a stop of the
  // runner ends at once.
  std::function<utils::VideoMetadata(const std::string& video_url,
                                     quelvora::utils::logging::Logger& logger)>
      probe{};
  // Where the schedule reads the UTC time of day and sleeps. Default: the
  // system clock.
  std::shared_ptr<const utils::auto_annotation_task::ScheduleClock> schedule_clock{};
  // Starts the worker thread running `body`. Default: a NamedThread with a
  // default name ("Thread-N").
  std::function<utils::NamedThread(std::function<void()> body)> start_worker{};
};

class AutoAnnotationTask : public RunnerTask,
                           public std::enable_shared_from_this<AutoAnnotationTask> {
 public:
  using Logger = utils::auto_annotation_task::Logger;
  using Metadata = std::map<std::string, std::string>;

  // The one buffer of annotations and notices of a run. The worker and the
  // refresh thread (the inactive notice) both use it: every use holds `mu`.
  struct RunBatcher {
    RunBatcher(long long batch_size, Micros max_interval)
        : batcher(batch_size, std::chrono::duration<double>(max_interval)) {}
    std::mutex mu;
    utils::Batcher<quelvora::api::Annotation> batcher;  // guarded by mu
  };

  // Checks the request and builds the task. Failures, in this order:
  //  - the item id's ValueErrors (extract_task_id_from_runner_item_id);
  //  - ValueError "Mismatched task ID in auto annotation request. item_id is
  //    '<item_id>', but request.task.id is '<id>'.";
  //  - ValueError "Expected exactly one input for auto-annotation task.";
  //  - ValueError "Input video URL is missing.";
  //  - the concept filter's own errors, then ValueError "At least one task
  //    concept must be provided";
  //  - ValueError "User ID is missing in auto-annotation request.", then
  //    "App ID is missing in auto-annotation request.";
  //  - the client's own errors;
  //  - NotImplementedError "Input source type <n> not supported.";
  //  - ValueError "Input ID is missing in auto-annotation request.";
  //  - IndexError when the task names no worker, else ValueError "Model
  //    version ID is missing in auto-annotation request.";
  //  - ValueError "max_queue_size must be greater than 0" (upload queue size
  //    below 1), then "interval must be greater than 0" (FRAME_DELAY_STOP of
  //    zero or less), then "batch_size must be greater than 0" (upload batch
  //    size below 1).
  // `base_url` is the platform address the task's own client talks to.
  static std::shared_ptr<AutoAnnotationTask> create(const std::string& item_id,
                                                    const quelvora::api::AutoAnnotationRequest& request,
                                                    BaseRunner& runner, const std::string& base_url,
                                                    AutoAnnotationTaskOptions options = {});
  ~AutoAnnotationTask() override;
  AutoAnnotationTask(const AutoAnnotationTask&) = delete;
  AutoAnnotationTask& operator=(const AutoAnnotationTask&) = delete;

  // RunnerTask.
  const std::string& item_id() const override { return item_id_; }
  bool is_done() const override { return _done.is_set(); }
  void stop(bool wait, bool skip_wait_concept_filter_refresher = false) override;
  void join_ended_threads() override;
  // Done, and the worker and every component's thread joined.
  bool holds_no_thread() override;
  // Throws RuntimeError "Auto-annotation task was already started." once a
  // child was started; the probe's errors; the drop-chance controller's
  // ValueError for a live stream over a one-slot upload queue; the child's
  // start error (FileNotFoundError without ffmpeg); the thread's.
  quelvora::api::RunnerItemOutput start() override;
  // A repeated request for a running task: no effect. The task keeps the
  // configuration it was built with; the new request is not even checked.
  void refresh(const std::string& item_id,
               const quelvora::api::AutoAnnotationRequest& request) override;

  // Live stream (duration exactly -1.0): a drop-chance controller over the
  // upload pool, and a full upload queue drops its oldest batch. Anything
  // else is a file: a full upload queue blocks the submitter.
  void _setup_based_on_video_metadata(const utils::VideoMetadata& video_metadata);
  // Releases the components, in this order: stops the refresher (joining it
  // only with `wait` and not `skip_wait_concept_filter_refresher`), shuts the
  // upload pool down (with `wait` letting pending batches run, otherwise
  // dropping them) while the upload watchdog still guards it, then stops the
  // watchdog and the metrics uploader. Repeatable.
  void _cleanup(bool wait, bool skip_wait_concept_filter_refresher = false);
  // The worker thread's body (see the file comment). Reports every outcome
  // through notices, log lines and is_done(); nothing leaves it but an error
  // that comes after the failure notice (see the file comment).
  void _run(std::shared_ptr<MediaPipe> file);
  // The model's output for one frame: runner_item_predict() with a request
  // holding one input whose image is `image_data` (the JPEG bytes). What the
  // model throws goes to the caller. Once the runner's start() has
  // returned, stops the task without waiting and throws RuntimeError instead
  // of calling the model.
  quelvora::api::RunnerItemOutput _predict_frame(std::string image_data);
  // The annotations of one frame or notice: with regions in `frame_data`,
  // their boxes clamped first, one annotation per region holding that region
  // alone; otherwise one annotation holding the whole data (or none). Every
  // annotation carries the task's input, task and model version ids, status
  // ANNOTATION_SUCCESS, `metadata`, and, with a frame time, one frame whose
  // time is the frame time in whole milliseconds (rounded down). Copies
  // everything it takes; the clamping writes into `frame_data`.
  std::vector<quelvora::api::Annotation> _make_annotations(std::optional<Micros> frame_time,
                                                           quelvora::api::Data* frame_data = nullptr,
                                                           const Metadata& metadata = {});
  // Clamps each coordinate of `bbox` into [0, 1] (NaN becomes 1.0) and logs
  // one warning per box that needed it.
  void _clamp_bounding_box(std::optional<Micros> frame_time, quelvora::api::BoundingBox& bbox);
  // Adds the notice `notice` ("runner_notice" metadata, plus
  // `additional_metadata`) unless the last buffered item is a notice of that
  // name, then makes an upload attempt with `force` in any case.
  void _send_notice(std::optional<Micros> frame_time, const std::string& notice,
                    RunBatcher& batcher, bool force = false, const Metadata& additional_metadata = {});
  // The "task-inactive" notice, with the next active time of day when one is
  // known; with `stop`, then a waiting stop that does not join the refresh
  // thread (it runs on it).
  void _on_task_inactive(RunBatcher& batcher, bool stop);
  // Hands every batch the batcher releases (with `force`, everything) to the
  // upload pool. Throws what the pool's submit throws ("Cannot submit new
  // work after shutdown" once the task is stopping); the batch taken then is
  // lost.
  void _async_upload_annotations(RunBatcher& batcher, bool force = false);
  // The upload job, on the upload pool's worker: one upload call for the
  // batch, then the watchdog's reset and the metrics; a failed call counts
  // the whole batch as failed.
  void upload(std::vector<quelvora::api::Annotation>& annotations);
  // The frames of `container` (see auto_annotation_task_frames.h), reported
  // to the task's frame logger; an excessive delay logs and stops the task
  // without waiting. `container` must outlive the sequence.
  utils::Generator<Frame> _read_frames(MediaContainer& container);
  // The upload pool's callbacks; args[0] holds the batch
  // (std::vector<quelvora::api::Annotation>).
  void _on_upload_queue_full_block(const utils::ThreadPoolExecutorLimitedDeque::Args& args);
  void _on_upload_queue_full_drop(const utils::ThreadPoolExecutorLimitedDeque::Args& args);
  // The upload watchdog's function: logs and stops the task without waiting.
  void _watchdog_timeout();

  // The task's fields. Set by create() and start() and not replaced
  // afterwards (ffmpeg and thread are set once by start()); other objects
  // read them, the task alone writes them.
  const TaskSettings settings;
  std::string task_id;
  std::shared_ptr<Logger> logger;
  std::string video_url;
  BaseRunner* runner = nullptr;
  std::shared_ptr<utils::auto_annotation_task::ConceptFilter> concept_filter;
  std::shared_ptr<utils::auto_annotation_task::ConceptFilterRefresher> concept_filter_refresher;
  std::shared_ptr<quelvora::client::Inputs> client;
  std::string input_id;
  std::string model_version_id;
  std::uint32_t sample_ms = 0;
  std::shared_ptr<utils::ThreadPoolExecutorLimitedDeque> executor;
  std::shared_ptr<utils::auto_annotation_task::MetricsCollector> metrics_collector;
  std::shared_ptr<utils::auto_annotation_task::MetricsUploader> metrics_uploader;
  std::shared_ptr<utils::auto_annotation_task::FrameDropChanceController> frame_drop_chance_controller;
  std::shared_ptr<utils::auto_annotation_task::FrameLogger> frame_logger;
  std::shared_ptr<utils::Watchdog> watchdog;
  std::unique_ptr<utils::ChildProcess> ffmpeg;
  std::shared_ptr<MediaPipe> media_pipe;  // the read end of ffmpeg's output
  utils::NamedThread thread;
  utils::Event _stop;
  utils::Event _done;
  bool _is_livestream = false;
  utils::Event _at_least_one_prediction_uploaded;

 private:
  struct PrivateTag {};

 public:
  AutoAnnotationTask(PrivateTag, TaskSettings settings, AutoAnnotationTaskOptions options);

 private:
  class FrameHooks;

  void construct(const std::string& item_id, const quelvora::api::AutoAnnotationRequest& request,
                 BaseRunner& runner, const std::string& base_url);
  // Undoes what a failed start() started, newest first.
  void abandon_failed_start() noexcept;
  // The run's steps from the metrics uploader to the completion notice;
  // errors go to _run's failure handling. Sets `child_had_its_grace` once
  // the end of the frames has given the child its grace to exit.
  void run_steps(const std::shared_ptr<RunBatcher>& batcher, const std::shared_ptr<MediaPipe>& file,
                 bool& child_had_its_grace);
  // A run that nobody stopped ends its child: one that did not exit within
  // its grace (given once, at the end of the frames), or whose run ended
  // before that, is killed; then the pipe is drained and closed unless the
  // worker holds it, and the child collected.
  void end_child_after_run(bool child_had_its_grace);

  std::string item_id_;
  // How the worker reaches the model: refused once the runner's start() has
  // returned, when the program may destroy the runner (cancellation.h).
  std::shared_ptr<RunnerHandle> runner_handle_;
  AutoAnnotationTaskOptions options_;
  std::shared_ptr<FrameReaderHooks> frame_hooks_;  // a FrameHooks, set by start()
  std::mutex thread_mu_;  // guards `thread`: its assignment by start(), joins by stops
  // Orders the stop signal against the worker's decisions: starting the
  // background components, and taking over the clean-up at the end of an
  // unstopped run.
  std::mutex lifecycle_mu_;
  bool worker_cleaning_ = false;  // guarded by lifecycle_mu_
  // A waiting stop runs on the worker itself (its frame's model call stopped
  // the runner), and so will join the refresh thread.
  bool worker_stopping_ = false;  // guarded by lifecycle_mu_
  // The inactive handler's stop has begun on the refresh thread, and so
  // joins the worker.
  bool inactive_stopping_ = false;  // guarded by lifecycle_mu_
  // Whether the calling thread is this task's worker, running _run().
  bool on_own_worker() const noexcept;
  // Set once a done task's threads have all been joined: none can start
  // any more, so later calls of join_ended_threads() have nothing to do.
  std::atomic<bool> threads_joined_{false};
};

}  // namespace quelvora_protocol
