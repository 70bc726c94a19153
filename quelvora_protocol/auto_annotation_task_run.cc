// The run of an auto-annotation task on its worker thread: from the schedule
// wait through every frame to the completion or failure notice, and the end
// of an unstopped run.
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include <google/protobuf/text_format.h>

#include "quelvora_protocol/auto_annotation_task.h"
#include "quelvora_protocol/base_runner.h"
#include "quelvora_protocol/media_container.h"
#include "quelvora_protocol/utils/auto_annotation_task/concept_filter.h"
#include "quelvora_protocol/utils/auto_annotation_task/logger.h"
#include "quelvora_protocol/utils/auto_annotation_task/metrics.h"
#include "quelvora_protocol/utils/child_process.h"
#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/watchdog.h"

namespace quelvora_protocol {

namespace api = ::quelvora::api;
namespace aat = utils::auto_annotation_task;

namespace {

// A child whose output reached its end is exiting; it gets this long to do
// so by itself (and keep its own exit status) before it is killed.
constexpr std::chrono::seconds kChildExitGrace{5};

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

// The task whose worker the calling thread is.
thread_local const AutoAnnotationTask* t_worker_of = nullptr;

}  // namespace

bool AutoAnnotationTask::on_own_worker() const noexcept { return t_worker_of == this; }

void AutoAnnotationTask::_run(std::shared_ptr<MediaPipe> file) {
  t_worker_of = this;
  struct LeaveWorker {
    ~LeaveWorker() { t_worker_of = nullptr; }
  } leave_worker;
  // Shared with the inactive callback, which may still run on the refresh
  // thread after this run has ended.
  const auto batcher = std::make_shared<RunBatcher>(settings.ANNOTATIONS_UPLOAD_BATCH_SIZE,
                                                    settings.ANNOTATIONS_UPLOAD_BATCH_INTERVAL);
  bool child_had_its_grace = false;
  std::exception_ptr escaped;  // an error that ends the thread after the done marker
  try {
    try {
      run_steps(batcher, file, child_had_its_grace);
    } catch (...) {
      const std::string details = error_text(std::current_exception());
      if (_stop.is_set()) {
        // A stop ends the child under the reader (its last packet may be cut
        // short) and may meet the model in the middle of a frame: an error
        // that comes after it is the stop's doing. The task was stopped, not
        // failed, so the platform hears of no failure.
        logger->warning("Auto-annotation task " + task_id + " stopped; error after the stop: " + details);
      } else {
        logger->exception("Auto-annotation task " + task_id + " failed.");
        _send_notice(std::nullopt, "task-failed", *batcher, /*force=*/true, {{"details", details}});
      }
    }
  } catch (...) {
    // The failure notice itself failed (after a stop without waiting the
    // upload pool refuses it): not handled again.
    escaped = std::current_exception();
  }

  try {
    bool clean_up;
    {
      std::lock_guard<std::mutex> lock(lifecycle_mu_);
      clean_up = !_stop.is_set();
      worker_cleaning_ = clean_up;
    }
    // A stopped run leaves the child and the clean-up to its stop.
    if (clean_up) {
      std::exception_ptr child_error;
      try {
        end_child_after_run(child_had_its_grace);
      } catch (...) {
        child_error = std::current_exception();
      }
      _cleanup(/*wait=*/true);
      if (child_error) std::rethrow_exception(child_error);
    }
  } catch (...) {
    escaped = std::current_exception();
  }

  _done.set();
  logger->info("Auto-annotation task " + task_id + " done.");
  // Ends this thread only: the thread reports it on standard error.
  if (escaped) std::rethrow_exception(escaped);
}

void AutoAnnotationTask::run_steps(const std::shared_ptr<RunBatcher>& batcher,
                                   const std::shared_ptr<MediaPipe>& file, bool& child_had_its_grace) {
  {
    // A stop that came first has cleaned up already (or is about to): what
    // started now would never be stopped.
    std::lock_guard<std::mutex> lock(lifecycle_mu_);
    if (!_stop.is_set()) {
      metrics_uploader->start();
      watchdog->start();
    }
  }

  const bool active = concept_filter_refresher->wait_for_task_activation(
      settings.TIME_OF_DAY_INACTIVE_MAX_WAIT, settings.TIME_OF_DAY_INACTIVE_WAIT_INTERVAL,
      [this, &batcher] { _on_task_inactive(*batcher, /*stop=*/false); });
  if (!active) return;

  _send_notice(std::nullopt, "task-active", *batcher, /*force=*/true);
  const std::weak_ptr<AutoAnnotationTask> weak = weak_from_this();
  concept_filter_refresher->inactive_callback = [weak, batcher] {
    if (auto self = weak.lock()) self->_on_task_inactive(*batcher, /*stop=*/true);
  };
  {
    std::lock_guard<std::mutex> lock(lifecycle_mu_);
    if (!_stop.is_set()) concept_filter_refresher->start();
  }

  bool at_least_one_prediction_attempted = false;
  bool at_least_one_prediction_succeeded = false;
  bool at_least_one_prediction_submitted = false;
  // A pipe that a stopper drained already reads as an empty input.
  if (const int fd = file->acquire(); fd >= 0) {
    // Closed only after the container that reads it is gone, whatever ends
    // the frame loop.
    struct ClosePipe {
      MediaPipe& pipe;
      ~ClosePipe() { pipe.close_held(); }
    } close_pipe{*file};
    MediaContainer container(fd);
    auto frames = _read_frames(container);
    while (std::optional<Frame> frame = frames.next()) {
      const Micros frame_time = frame->frame_time;
      if (frame->data.empty()) {  // skipped for delay
        _send_notice(frame_time, "skipping-frames", *batcher);
        continue;
      }
      at_least_one_prediction_attempted = true;
      api::RunnerItemOutput runner_item_output = _predict_frame(std::move(frame->data));
      const api::Status& output_status = runner_item_output.multi_output_response().status();
      if (output_status.code() != api::SUCCESS) {
        std::string status_text;
        google::protobuf::TextFormat::PrintToString(output_status, &status_text);
        logger->error(aat::FrameTime{frame_time}, "failed to predict frame: " + status_text);
        _send_notice(frame_time, "predict-failure", *batcher);
        continue;
      }
      at_least_one_prediction_succeeded = true;
      bool has_data = false;
      for (api::Output& output : *runner_item_output.mutable_multi_output_response()->mutable_outputs()) {
        if (!concept_filter->filter(*output.mutable_data())) continue;
        at_least_one_prediction_submitted = true;
        std::vector<api::Annotation> annotations = _make_annotations(frame_time, output.mutable_data());
        {
          std::lock_guard<std::mutex> lock(batcher->mu);
          batcher->batcher.add(std::move(annotations));
        }
        has_data = true;
      }
      if (!has_data) {
        _send_notice(frame_time, "empty-frames", *batcher);
        continue;
      }
      _async_upload_annotations(*batcher);
    }
  }

  // The end of the media (or of the input after a stop).
  if (_stop.is_set()) return;
  // The output also ends when the child dies part-way (killed from outside,
  // out of memory, a failure of its own): only a child that exits with 0 has
  // delivered the whole media, and anything else must not be reported as a
  // completed task. A child still running after the grace is left to
  // end_child_after_run(), which kills it without waiting again.
  if (ffmpeg) {
    const std::optional<int> code = ffmpeg->wait_for(kChildExitGrace);
    child_had_its_grace = true;
    if (!code) {
      logger->debug("ffmpeg has not exited within " + std::to_string(kChildExitGrace.count()) +
                    " s of the end of its output");
    }
    if (code && *code != 0 && !_stop.is_set()) {
      throw RuntimeError("ffmpeg failed with non-zero exit code: " + std::to_string(*code));
    }
  }
  if (at_least_one_prediction_attempted && !at_least_one_prediction_succeeded) {
    throw RuntimeError("All predictions failed.");
  }
  _async_upload_annotations(*batcher, /*force=*/true);
  logger->debug("waiting for all annotation uploads to finish...");
  executor->wait_until_idle(&_stop);
  if (_stop.is_set() || executor->is_shutdown()) return;
  if (at_least_one_prediction_submitted && !_at_least_one_prediction_uploaded.is_set()) {
    throw RuntimeError("All predicted annotations failed.");
  }
  _send_notice(std::nullopt, "task-completed", *batcher, /*force=*/true);
}

api::RunnerItemOutput AutoAnnotationTask::_predict_frame(std::string image_data) {
  api::RunnerItem request;
  request.mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_image()->set_base64(
      std::move(image_data));
  api::RunnerItemOutput output;
  const bool called = runner_handle_->with_model(
      [&](BaseRunner& model) { output = model.runner_item_predict(request); });
  if (!called) {
    // The runner's model is closed (its start() has ended, or the runner is
    // being destroyed) and this task was not stopped with it: the runner no
    // longer runs, so neither does the task. It ends as a stopped task, not
    // a failed one.
    stop(/*wait=*/false);
    throw RuntimeError("The runner's model is no longer available: its start() has returned.");
  }
  return output;
}

void AutoAnnotationTask::end_child_after_run(bool child_had_its_grace) {
  if (!ffmpeg) return;
  // The end of the frames gave a child whose output ended its one grace;
  // one still running now, or any child of a run that ended before, is
  // killed. Never signals a child that was collected already.
  if (!(child_had_its_grace && ffmpeg->poll())) ffmpeg->kill();
  if (media_pipe) media_pipe->drain_and_close_unless_held();
  ffmpeg->wait();
}

}  // namespace quelvora_protocol
