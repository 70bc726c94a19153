// Start of auto-annotation tasks: media probe, live-stream or file set-up,
// the ffmpeg child and the worker thread; the worker's frame reading.
#include <exception>

#include "quelvora_protocol/auto_annotation_task.h"
#include "quelvora/utils/redact.h"
#include "quelvora_protocol/cancellation.h"
#include "quelvora_protocol/media_container.h"
#include "quelvora_protocol/utils/auto_annotation_task/frame_drop_chance.h"
#include "quelvora_protocol/utils/auto_annotation_task/logger.h"
#include "quelvora_protocol/utils/auto_annotation_task/metrics.h"
#include "quelvora_protocol/utils/child_process.h"
#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/text.h"

namespace quelvora_protocol {

namespace api = ::quelvora::api;
namespace aat = utils::auto_annotation_task;

// Bridges the frame reader to the task's frame logger, drop-chance controller,
// logger and stop. Used on the worker thread only.
class AutoAnnotationTask::FrameHooks : public FrameReaderHooks {
 public:
  explicit FrameHooks(AutoAnnotationTask& task) : task_(task) {}

  double frame_drop_chance() override {
    return task_.frame_drop_chance_controller ? task_.frame_drop_chance_controller->get() : 0.0;
  }
  void drop(Micros frame_time, double chance) override { task_.frame_logger->drop(frame_time, chance); }
  void skip(Micros frame_time, Micros delay, double chance) override {
    task_.frame_logger->skip(frame_time, delay, chance);
  }
  void process(Micros frame_time, Micros delay, double chance) override {
    task_.frame_logger->process(frame_time, delay, chance);
  }
  void excessive_delay(Micros frame_time, Micros delay) override {
    task_.logger->error(aat::FrameTime{frame_time}, "stopping auto-annotation task " + task_.task_id +
                                                        " due to excessive delay of " +
                                                        utils::duration_text(delay));
    task_.stop(/*wait=*/false);
  }
  void passed_over_damaged(std::size_t size) override {
    task_.logger->warning("passing over a damaged packet of %d bytes (cut short or corrupt)", size);
  }

 private:
  AutoAnnotationTask& task_;
};

namespace {

std::string metadata_text(const utils::VideoMetadata& m) {
  return "highest_resolution_stream_index=" + std::to_string(m.highest_resolution_stream_index) +
         " width=" + std::to_string(m.width) + " height=" + std::to_string(m.height) +
         " duration_seconds=" + utils::shortest_real(m.duration_seconds);
}

}  // namespace

api::RunnerItemOutput AutoAnnotationTask::start() {
  if (ffmpeg) throw RuntimeError("Auto-annotation task was already started.");
  if (!demux_library_available()) throw RuntimeError("PyAV library is not installed.");
  try {
    logger->info("Starting auto-annotation task on video from " + quelvora::utils::redact_url_credentials(video_url));
    const utils::VideoMetadata video_metadata =
        options_.probe ? options_.probe(video_url, *logger)
                       : utils::get_video_metadata(
                             video_url, *logger,
                             std::chrono::seconds(utils::FFPROBE_METADATA_TIMEOUT_SECONDS),
                             &runner_handle_->task_start_children());
    logger->debug("Video metadata: " + metadata_text(video_metadata));
    _setup_based_on_video_metadata(video_metadata);

    const std::vector<std::string> args =
        build_ffmpeg_args(settings, video_url, video_metadata.highest_resolution_stream_index, sample_ms);
    std::vector<std::string> shown;
    shown.reserve(args.size());
    for (const std::string& w : args) shown.push_back(quelvora::utils::redact_url_credentials(w));
    logger->debug("Starting subprocess: " + utils::shell_join(shown));

    utils::ChildProcess::Options child_options;
    child_options.stdout_stream = utils::ChildProcess::Stream::kPipe;
    // ffmpeg echoes its input address in its messages: they reach the
    // runner's standard error through the child's relay, with the address's
    // credentials hidden as in the lines above.
    child_options.stderr_stream = utils::ChildProcess::Stream::kRelay;
    child_options.stderr_replacements = quelvora::utils::url_credential_replacements(video_url);
    ffmpeg = std::make_unique<utils::ChildProcess>(args, child_options);
    media_pipe = std::make_shared<MediaPipe>(ffmpeg->take_stdout_fd());

    frame_hooks_ = std::make_shared<FrameHooks>(*this);
    // The worker holds the task alive until its run has ended. The handle is
    // stored under the lock that waiting stops read it under: the worker's
    // own threads (the refresher's inactive handler) may stop the task
    // before this assignment is done.
    std::lock_guard<std::mutex> lock(thread_mu_);
    thread = options_.start_worker([self = shared_from_this(), pipe = media_pipe] { self->_run(pipe); });
  } catch (...) {
    abandon_failed_start();
    throw;
  }

  api::RunnerItemOutput output;
  api::Status* status = output.mutable_multi_output_response()->mutable_status();
  status->set_code(api::SUCCESS);
  status->set_description("Auto-annotation task started.");
  return output;
}

void AutoAnnotationTask::abandon_failed_start() noexcept {
  // Each step runs whatever the one before did. An error of either is
  // dropped: the start's own error is the one the caller needs to see.
  try {
    // A child nobody reads would hold its source for the runner's lifetime.
    if (ffmpeg) {
      ffmpeg->kill();
      if (media_pipe) media_pipe->drain_and_close_unless_held();
      ffmpeg->wait();
    }
  } catch (...) {
  }
  try {
    // The runner keeps no task whose start failed, so nobody would stop it.
    if (executor) executor->shutdown(/*wait=*/true, /*cancel_futures=*/true);
  } catch (...) {
  }
}

void AutoAnnotationTask::_setup_based_on_video_metadata(const utils::VideoMetadata& video_metadata) {
  _is_livestream = video_metadata.duration_seconds == -1.0;
  if (_is_livestream) {
    logger->info("Livestream video detected");
    frame_drop_chance_controller = std::make_shared<aat::FrameDropChanceController>(
        executor, std::chrono::duration<double>(settings.FRAME_DROP_CHANCE_UPDATE_INTERVAL));
    executor->set_queue_full_behavior(utils::QueueFullBehavior::DROP);
  } else {
    logger->info("Fixed-size video detected (duration=" +
                 utils::fixed(video_metadata.duration_seconds, 2) + "s)");
    executor->set_queue_full_behavior(utils::QueueFullBehavior::BLOCK);
  }
}

utils::Generator<Frame> AutoAnnotationTask::_read_frames(MediaContainer& container) {
  FrameReadingSettings reading;
  reading.is_livestream = _is_livestream;
  reading.sync_interval = settings.FRAME_DELAY_SYNC_INTERVAL;
  reading.skip = settings.FRAME_DELAY_SKIP;
  reading.stop = settings.FRAME_DELAY_STOP;
  return read_frames(container.packets(), reading, frame_hooks_.get(), options_.clock,
                     options_.random);
}

}  // namespace quelvora_protocol
