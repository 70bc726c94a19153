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
//  - The worker thread reads the pipe through a MediaContainer and
//    _read_frames(), and marks the task done at its end.
//  - stop(wait) sets the stop signal, ends the child (terminate when
//    waiting, kill otherwise), joins the worker when waiting (never from the
//    worker itself), drains and closes the pipe unless the worker holds it,
//    collects the child and releases the components.
//
// Threads: create() and start() run on the runner's primary work loop, under
// its task lock. stop() may run on any thread, concurrently with another
// stop(), and takes no lock of the runner; is_done() may be called from any
// thread. The worker, the watchdog and the upload pool's threads hold the
// task alive (shared_ptr) while they use it; the callbacks stored in the
// task's components hold it weakly.
#pragma once

#include <functional>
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

// What a task may take from outside besides its request. Every member has a
// production default; tests replace them.
struct AutoAnnotationTaskOptions {
  // Default: the process's task_settings().
  std::optional<TaskSettings> settings{};
  // The monotonic clock and the uniform random source of frame reading.
  MonotonicClock clock{};
  UniformRandom random{};
  // The media probe. Default: utils::get_video_metadata.
  std::function<utils::VideoMetadata(const std::string& video_url,
                                     quelvora::utils::logging::Logger& logger)>
      probe{};
  // Starts the worker thread running `body`. Default: a NamedThread with a
  // default name ("Thread-N").
  std::function<utils::NamedThread(std::function<void()> body)> start_worker{};
};

class AutoAnnotationTask : public RunnerTask,
                           public std::enable_shared_from_this<AutoAnnotationTask> {
 public:
  using Logger = utils::auto_annotation_task::Logger;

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
  //    zero or less).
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
  // Releases the components: stops the refresher (joining it only with
  // `wait` and not `skip_wait_concept_filter_refresher`), the watchdog and
  // the metrics uploader, and shuts the upload pool down (with `wait`
  // letting pending batches run, otherwise dropping them). Repeatable.
  void _cleanup(bool wait, bool skip_wait_concept_filter_refresher = false);
  // The worker thread's body: reads the media from `file` to its end.
  void _run(std::shared_ptr<MediaPipe> file);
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

  std::string item_id_;
  AutoAnnotationTaskOptions options_;
  std::shared_ptr<FrameReaderHooks> frame_hooks_;  // a FrameHooks, set by start()
  std::mutex thread_mu_;  // serialises joins of `thread` by concurrent stops
};

}  // namespace quelvora_protocol
