// Stop and clean-up of auto-annotation tasks, and the upload watchdog's stop.
#include <exception>

#include "quelvora_protocol/auto_annotation_task.h"
#include "quelvora_protocol/utils/auto_annotation_task/concept_filter.h"
#include "quelvora_protocol/utils/auto_annotation_task/logger.h"
#include "quelvora_protocol/utils/auto_annotation_task/metrics.h"
#include "quelvora_protocol/utils/child_process.h"
#include "quelvora_protocol/utils/text.h"
#include "quelvora_protocol/utils/watchdog.h"

namespace quelvora_protocol {

void AutoAnnotationTask::stop(bool wait, bool skip_wait_concept_filter_refresher) {
  // A waiting stop on the task's own worker: a frame's model call that stops
  // the runner. It cannot join the worker, and must not wait for a thread
  // that joins the worker: a waiting stop elsewhere holds the thread mutex
  // while it joins, and the inactive handler's stop joins it from the
  // refresh thread.
  const bool on_worker = on_own_worker();
  bool join_refresher = wait && !skip_wait_concept_filter_refresher;
  {
    std::lock_guard<std::mutex> lock(lifecycle_mu_);
    if (skip_wait_concept_filter_refresher && (worker_cleaning_ || worker_stopping_)) {
      // The inactive handler's stop, on the refresh thread, after the worker
      // had taken the clean-up over (its run ended unstopped, or it is
      // stopping the task itself): the worker joins this thread once the
      // handler returns. Joining the worker here would make each wait for
      // the other.
      return;
    }
    if (skip_wait_concept_filter_refresher) inactive_stopping_ = true;
    if (on_worker && wait) {
      if (inactive_stopping_) {
        join_refresher = false;  // the refresh thread is joining this one
      } else {
        worker_stopping_ = true;
      }
    }
    _stop.set();
  }
  // A worker still waiting for its schedule to open sleeps on the
  // refresher's stop event, not on ours: end that wait now, or the join
  // below would wait for the whole activation wait (up to its limit, ten
  // minutes by default). The clean-up stops the refresher again, joining
  // its thread where it should.
  concept_filter_refresher->stop(/*wait=*/false);
  std::exception_ptr failure;
  try {
    if (ffmpeg) {
      // Never signals a child whose exit was already collected. On the
      // worker nothing reads the child's output until this stop has
      // returned, and a child blocked writing to a full pipe does not end
      // on SIGTERM: the child collected below must be killed.
      if (wait && !on_worker) {
        ffmpeg->terminate();
      } else {
        ffmpeg->kill();
      }
    }
    if (wait && !on_worker) {
      std::lock_guard<std::mutex> lock(thread_mu_);
      if (thread.joinable() && !thread.is_current()) thread.join();
    }
    if (ffmpeg) {
      // The worker's reads end with the child's output; the pipe is touched
      // here only when the worker does not hold it.
      if (media_pipe) media_pipe->drain_and_close_unless_held();
      ffmpeg->wait();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  _cleanup(wait, /*skip_wait_concept_filter_refresher=*/!join_refresher);
  if (failure) std::rethrow_exception(failure);
}

void AutoAnnotationTask::join_ended_threads() {
  if (!_done.is_set() || threads_joined_.load()) return;
  bool all = false;
  {
    // A waiting stop that holds the lock is joining the worker already.
    std::unique_lock<std::mutex> lock(thread_mu_, std::try_to_lock);
    all = lock.owns_lock() && thread.try_join();
  }
  // The worker started the refresher, the watchdog and the metrics uploader,
  // and the upload pool starts no worker once its consumer has ended, so
  // once all of them are joined nothing of the task runs or starts again.
  // Each is tried whatever the others hold.
  all = concept_filter_refresher->try_join() && all;
  all = watchdog->try_join() && all;
  all = executor->try_join() && all;
  all = metrics_uploader->try_join() && all;
  if (all) threads_joined_ = true;
}

bool AutoAnnotationTask::holds_no_thread() {
  join_ended_threads();
  return threads_joined_.load();
}

void AutoAnnotationTask::_cleanup(bool wait, bool skip_wait_concept_filter_refresher) {
  logger->debug("Cleaning up auto-annotation task");
  concept_filter_refresher->stop(wait && !skip_wait_concept_filter_refresher);
  // The upload watchdog stays armed while a waiting shutdown uploads what is
  // still queued: against a platform that never answers, each upload lasts
  // until its deadline, and it is the watchdog that ends the drain (its stop
  // drops the rest) instead of a queue's worth of deadlines.
  executor->shutdown(wait, /*cancel_futures=*/!wait);
  watchdog->stop(wait);
  metrics_uploader->stop(wait);
}

void AutoAnnotationTask::_watchdog_timeout() {
  logger->error("stopping auto-annotation task due to not uploading a batch for " +
                utils::duration_text(std::chrono::duration_cast<Micros>(watchdog->interval)));
  stop(/*wait=*/false);
}

}  // namespace quelvora_protocol
