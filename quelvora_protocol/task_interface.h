// What the runner core needs of an auto-annotation task.
//
// The runner keeps running tasks in its task map, lists the item ids of the
// unfinished ones, stops them on stop, force stop and cancellation, and hands
// auto-annotation work items to new tasks. It reaches a task only through this
// interface; the task itself lives in auto_annotation_task.h.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "quelvora/api/service.pb.h"

namespace quelvora_protocol {

class BaseRunner;

class RunnerTask {
 public:
  virtual ~RunnerTask() = default;

  // The id of the work item the task was created from; never changes.
  virtual const std::string& item_id() const = 0;
  // True once the task's worker has ended its run, whatever the outcome.
  // Takes no lock of the runner.
  virtual bool is_done() const = 0;
  // Sets the task's stop signal and releases its resources; with `wait` also
  // waits for its worker. Takes no lock of the runner, so a caller may hold
  // the runner's task lock.
  virtual void stop(bool wait, bool skip_wait_concept_filter_refresher = false) = 0;
  // When the task is done, joins those of its threads that have ended (its
  // worker, and the threads of its components once it has been stopped or
  // has cleaned up), so that a finished task the runner keeps holds no
  // thread: an ended thread that nobody joins keeps its stack. Never waits
  // for a thread that still runs (an upload hung on a platform that does not
  // answer): a later call joins it once it has ended. Does nothing before
  // the task is done. Takes no lock of the runner.
  virtual void join_ended_threads() {}
  // Whether the task holds no thread: it is done and every thread it
  // started has ended and been joined, so nothing of it runs or starts
  // again. A task that leaves the runner's map while it may still hold one
  // (cancelled, or done and replaced, after a stop without waiting) is kept
  // until then, for the runner's stop to join. May join threads that have
  // ended; never waits for one that runs. Default: once the task is done.
  // Takes no lock of the runner.
  virtual bool holds_no_thread() { return is_done(); }
  // Starts the task; returns the output that announces it.
  virtual quelvora::api::RunnerItemOutput start() = 0;
  // A repeated request for a running task: has no effect.
  virtual void refresh(const std::string& item_id,
                       const quelvora::api::AutoAnnotationRequest& request) = 0;
};

// Makes the task for an auto-annotation work item (without starting it).
using RunnerTaskFactory = std::function<std::shared_ptr<RunnerTask>(
    const std::string& item_id, const quelvora::api::AutoAnnotationRequest& request,
    BaseRunner& runner, const std::string& base_url)>;

}  // namespace quelvora_protocol
