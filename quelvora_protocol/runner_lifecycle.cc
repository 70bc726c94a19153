// The runner's lifecycle after construction: start(), the two ways of ending
// it (stop: orderly, force_stop: nothing is waited for), the process clean-up
// hook, and the SIGTERM target and process-exit hook that construction
// installs.
//
// Signals never run stop() on the thread they interrupt: the SIGTERM target's
// stop runs on a thread of its own ("sigterm-stop", utils/process_hooks.h),
// so a stop that needs the task lock while the main thread (the inline work
// loop) holds it just waits for it. The exit hook runs stop() on the thread
// that exits the process; when model code calls exit(), that thread is
// marked as model code, so that stop waits for no other loop and leaves
// the tasks to a waiting stop that is stopping them (see stop()).
#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "quelvora/utils/logging.h"
#include "quelvora_protocol/base_runner.h"
#include "quelvora_protocol/cancellation.h"
#include "quelvora_protocol/runner_settings.h"
#include "quelvora_protocol/utils/health.h"
#include "quelvora_protocol/utils/process_hooks.h"
#include "quelvora_protocol/utils/threads.h"

namespace quelvora_protocol {

namespace logging = quelvora::utils::logging;

namespace {

struct StopPointHook {
  std::mutex mu;
  std::function<void(testing_hooks::StopPoint)> hook;  // guarded by mu
};

StopPointHook& stop_point_hook() {
  static auto* h = new StopPointHook;  // never destroyed: stops may run at exit
  return *h;
}

void at_stop_point(testing_hooks::StopPoint point) {
  std::function<void(testing_hooks::StopPoint)> hook;
  {
    std::lock_guard<std::mutex> lock(stop_point_hook().mu);
    hook = stop_point_hook().hook;
  }
  if (hook) hook(point);
}

}  // namespace

namespace testing_hooks {

void set_stop_point_hook(std::function<void(StopPoint)> hook) {
  std::lock_guard<std::mutex> lock(stop_point_hook().mu);
  stop_point_hook().hook = std::move(hook);
}

}  // namespace testing_hooks

// ------------------------------------------------------ logging suppression

_suppress_logging_io_error::_suppress_logging_io_error() : saved_(logging::raise_exceptions()) {
  logging::set_raise_exceptions(false);
}

_suppress_logging_io_error::~_suppress_logging_io_error() { logging::set_raise_exceptions(saved_); }

// ---------------------------------------------------------- hook registration

// Owned by the runner (its hooks_ field). Destroying it, when the runner is
// destroyed or when its constructor throws after installing it, removes the
// SIGTERM target and the exit hook, and waits for a stop of this runner that
// one of them is running at that moment; so neither can reach a dead runner.
struct BaseRunner::HookRegistration {
  std::optional<utils::HookId> sigterm_target;
  std::optional<utils::HookId> exit_hook;

  HookRegistration() = default;
  HookRegistration(const HookRegistration&) = delete;
  HookRegistration& operator=(const HookRegistration&) = delete;
  ~HookRegistration() {
    if (sigterm_target) utils::clear_sigterm_target(*sigterm_target);
    if (exit_hook) utils::unregister_exit_hook(*exit_hook);
  }
};

std::shared_ptr<BaseRunner::HookRegistration> BaseRunner::install_hooks() {
  auto hooks = std::make_shared<HookRegistration>();
  // The last runner constructed on the main thread owns SIGTERM; on any other
  // thread SIGTERM keeps the action it has.
  if (utils::is_main_thread()) {
    hooks->sigterm_target = utils::set_sigterm_target([this](int signum) { stop(signum); });
  }
  hooks->exit_hook = utils::register_exit_hook([this] { stop(); });
  return hooks;
}

// ------------------------------------------------------------------ start

// Counts a stop while it runs.
class BaseRunner::StopInProgress {
 public:
  explicit StopInProgress(BaseRunner& runner) : runner_(runner) {
    std::lock_guard<std::mutex> lock(runner_.stops_mu_);
    ++runner_.stops_running_;
  }
  ~StopInProgress() {
    std::lock_guard<std::mutex> lock(runner_.stops_mu_);
    if (--runner_.stops_running_ == 0) runner_.stops_done_.notify_all();
  }
  StopInProgress(const StopInProgress&) = delete;
  StopInProgress& operator=(const StopInProgress&) = delete;

 private:
  BaseRunner& runner_;
};

// A stop's pass over the tasks under the task lock (BaseRunner::TaskPass),
// from before it takes the lock until it has released it: the first pass of
// every stop and force_stop, and the picking of the tasks of the final pass
// of a stop called from model code. A stop from outside model code waits for
// its turn, as it would for the lock. A stop called from model code gives
// its pass up when a waiting stop is stopping tasks: one whose first pass
// has the turn holds the task lock while it joins each task's worker; one
// from model code that has the turn to pick its final pass joins nothing
// meanwhile, but joins the workers of the tasks it picks once it has handed
// the turn over; and one counted in final_joins_ is joining them. Each may
// be (or be about to be) joining the very frame that called, or a thread
// that waits for it. That stop stops the tasks itself. Behind a force_stop's
// pass it waits its turn: that pass stops each task without waiting, so it
// joins no worker and runs no model code, and its waits end by themselves (a
// killed child's collection joins the child's stderr relay, which then reads
// at most 4 MiB more and gives up when one wait for room in its output lasts
// a second; the clean-up's metrics_uploader->stop(false) takes the
// uploader's thread mutex, which a waiting stop or the worker's own clean-up
// of the same task holds while it joins the uploader, up to 10 s each).
class BaseRunner::TaskPassTurn {
 public:
  TaskPassTurn(BaseRunner& runner, TaskPass kind, bool from_model_code) : runner_(runner) {
    std::unique_lock<std::mutex> lock(runner_.stops_mu_);
    runner_.task_pass_free_.wait(lock, [&] {
      return runner_.task_pass_ == TaskPass::none || (from_model_code && runner_.waiting_stop_stops_tasks());
    });
    if (from_model_code && runner_.waiting_stop_stops_tasks()) return;  // left to that stop
    runner_.task_pass_ = kind;
    taken_ = true;
  }
  ~TaskPassTurn() {
    if (!taken_) return;
    {
      std::lock_guard<std::mutex> lock(runner_.stops_mu_);
      runner_.task_pass_ = TaskPass::none;
    }
    runner_.task_pass_free_.notify_all();
  }
  TaskPassTurn(const TaskPassTurn&) = delete;
  TaskPassTurn& operator=(const TaskPassTurn&) = delete;

  // Whether this stop makes its pass.
  bool taken() const noexcept { return taken_; }

  // Ends the turn of a final pass that has picked its tasks, and counts the
  // stop among those stopping the tasks of their final pass in the same
  // step, so that no stop from model code sees neither.
  void hand_over_to_final_joins() {
    {
      std::lock_guard<std::mutex> lock(runner_.stops_mu_);
      runner_.task_pass_ = TaskPass::none;
      ++runner_.final_joins_;
    }
    taken_ = false;
    runner_.task_pass_free_.notify_all();
  }

 private:
  BaseRunner& runner_;
  bool taken_ = false;
};

// Counts a stop from model code off final_joins_ once it has stopped the
// tasks of its final pass (or one of them raised), if it was counted.
class BaseRunner::FinalJoins {
 public:
  explicit FinalJoins(BaseRunner& runner) : runner_(runner) {}
  ~FinalJoins() {
    if (!counted) return;
    {
      std::lock_guard<std::mutex> lock(runner_.stops_mu_);
      --runner_.final_joins_;
    }
    runner_.task_pass_free_.notify_all();
  }
  FinalJoins(const FinalJoins&) = delete;
  FinalJoins& operator=(const FinalJoins&) = delete;

  bool counted = false;

 private:
  BaseRunner& runner_;
};

bool BaseRunner::waiting_stop_stops_tasks() const {
  return task_pass_ == TaskPass::waiting || final_joins_ > 0;
}

void BaseRunner::wait_for_stops_in_progress() {
  std::unique_lock<std::mutex> lock(stops_mu_);
  stops_done_.wait(lock, [this] { return stops_running_ == 0; });
}

void BaseRunner::start() {
  if (started_.exchange(true)) throw RuntimeError("BaseRunner.start() was already called");
  std::exception_ptr failure;
  try {
    _run_init_process();
    if (runner_settings().QUELVORA_CONTROL_CHANNEL_ENABLE) {
      _launch_control_connection(*this);  // the detached "control-connection" thread
      logger->info("Control connection thread started");
    } else {
      logger->info("Control connection thread disabled by QUELVORA_CONTROL_CHANNEL_ENABLE");
    }
    _long_poll_loop();
  } catch (...) {
    failure = std::current_exception();
  }
  end_of_start(failure);
}

// The program may destroy the runner, its model first, as soon as start()
// has returned or raised; the process-exit hook that would stop it goes with
// it. So whichever way start() ends, nothing of the runner may run or begin
// once it has ended:
//  - When no stop() has begun (the inline loop ended by an interrupt, a work
//    loop's error, a force_stop(), a failure before the loops), start() runs
//    the waiting stop itself: the tasks end in order (their queued uploads
//    and last metrics sent, their children collected) and the other pooled
//    loops finish their turns.
//  - A stop in progress is waited for: SIGTERM's runs on a thread of its own
//    (process_hooks.h), another thread or the model (a loop's call, a task's
//    frame, an abort callback) may have called one, and the loops can end,
//    and so this call, while it still waits for the tasks.
//  - Every pooled loop finishes its turn and leaves the pool. The stop does
//    that when it gets so far; a stop that raised before (a task's stop that
//    failed in its first pass), a stop called from model code (it waits for
//    no loop) or one that is still on its way may not have.
//  - The control connection is told to stop, so it starts no abort work any
//    more, and the abort work of this runner already handed to the abort
//    pool (task stops, abort callbacks) is waited for: the stop shuts that
//    pool down without waiting, and a model's callback uses the model.
//  - Then the model is closed to the tasks (waiting for a frame in it), so
//    that no task can reach it once start() has ended, whatever it is doing.
// None of these waits can be for this thread itself: start() never runs on
// a pool loop or on an abort thread, and the stops it waits for never wait
// for start(), nor for abort work beyond the task lock that a cancellation's
// task stop (which does not wait for the task) holds for a bounded while:
// it kills and collects the child and cleans up without waiting. A stop that
// the model called (from a loop, a task's frame, an abort callback) waits
// for no loop, and in neither of its passes over the tasks for a lock, a
// turn or a thread that waits for the model call that called it: it leaves
// the tasks to a waiting stop that is stopping tasks (stop()). So it ends
// by itself, once the tasks it stops have ended, and is waited for
// directly. The error that ended start() goes on after all this; a failure
// of the stop itself (a task's stop that raised) is logged then, or raised
// when start() had none.
void BaseRunner::end_of_start(std::exception_ptr failure) {
  std::exception_ptr stop_failure;
  if (!stop_begun_.load()) {
    try {
      stop();
    } catch (...) {
      stop_failure = std::current_exception();
    }
  }
  wait_for_stops_in_progress();
  // is_stop is set by now (every stop sets it first), so each loop ends once
  // its turn is over.
  if (auto loops = pool()) loops->shutdown(/*wait=*/true);
  _handle()->stop_control_connection();
  _handle()->wait_for_abort_work();
  // A stop that an abort callback called has returned with it; one that
  // SIGTERM began meanwhile is waited for too.
  wait_for_stops_in_progress();
  _handle()->close_model();
  if (failure) {
    if (stop_failure) {
      try {
        std::rethrow_exception(stop_failure);
      } catch (...) {
        logging::logger().exception("Stopping the runner at the end of start() failed");
      }
    }
    std::rethrow_exception(failure);
  }
  if (stop_failure) std::rethrow_exception(stop_failure);
}

void BaseRunner::_run_init_process() {
  if (!runner_settings().QUELVORA_ENABLE_PROCESS_CLEANUP) {
    logger->info("process cleanup not enabled");
    return;
  }
#ifndef __linux__
  logger->warning("QUELVORA_ENABLE_PROCESS_CLEANUP is only supported on Linux.");
  return;
#else
  utils::enable_process_cleanup_guard();
#endif
}

// ------------------------------------------------------------------- stop

// A stop called from model code (runs_model_code_of(): a work loop's model
// call, the outputs of its generate or stream item, its admission test, a
// task's frame in the model, an abort callback) must not wait for the call
// that called it. Two of its waits could, and it leaves both to the stop in
// progress and to the end of start(), which waits for every loop, every
// stop and every abort work of the runner anyway:
//  - the other pooled loops: one may be waiting for input permits that the
//    calling model call holds, or for anything else the model holds; the
//    pool is shut down without waiting;
//  - the tasks, in each of its two passes over them, when a waiting stop is
//    stopping tasks: one whose first pass has the turn holds the task lock
//    while it joins their workers (or is about to); one from model code that
//    has the turn to pick its final pass joins nothing meanwhile, but joins
//    the workers of the tasks it picks once it has handed the turn over; and
//    one from model code counted in final_joins_ is joining them. Each may be
//    joining the caller (a frame in the model) or a worker that waits for
//    it, or be about to.
// Every other stop waits as before: the tasks, then the loops.
void BaseRunner::stop(std::optional<int> /*signum*/) {
  StopInProgress in_progress(*this);
  const bool from_model_code = runs_model_code_of(*_handle());
  stop_begun_ = true;
  is_stop = true;
  HealthProbeRequestHandler::is_alive = false;
  {
    _suppress_logging_io_error quiet;
    logging::logger().info("Stopping runner...");
  }
  // A task starting on the primary loop holds the task lock through its
  // media probe: end the probe rather than wait it out.
  _handle()->task_start_children().cancel();
  std::vector<std::shared_ptr<RunnerTask>> stopped;
  bool stops_tasks = false;
  {
    TaskPassTurn pass(*this, TaskPass::waiting, from_model_code);
    if (pass.taken()) {
      stops_tasks = true;
      std::lock_guard<std::mutex> lock(auto_annotation_tasks_lock);
      at_stop_point(testing_hooks::StopPoint::first_pass);
      for (const auto& [task_id, task] : auto_annotation_tasks) {
        task->stop(/*wait=*/true);
        stopped.push_back(task);
      }
    }
  }
  if (auto loops = pool()) loops->shutdown(/*wait=*/!from_model_code);
  // Only now, or when the last work loop returns (an inline loop, or any
  // loop for a stop from model code, is not waited for above): until then a
  // cancellation of an item that a loop is still finishing must reach it.
  // Not waited for: the control thread then leaves its open call and its
  // pauses at once and ends at its next test of is_stop.
  _handle()->stop_control_connection_after_work_loops();
  shutdown_abort_executor();
  // Left to the stop in progress, with the tasks of its final pass below.
  if (!stops_tasks) return;
  at_stop_point(testing_hooks::StopPoint::between_passes);
  // A task's worker calls into the model, and so into this runner, until it
  // is done: a stop from outside model code returns only once every task it
  // found has ended (a task that left the map is found by the first final
  // pass that picks it; see start()'s contract for the tasks no stop finds),
  // and one from model code leaves the passes it gives up to a waiting stop
  // at work. Besides those stopped above, that is a task a loop started after
  // them (only a custom one: a real task's start fails once a stop has
  // begun), and the tasks that left the map, cancelled or replaced, which
  // were stopped without waiting then and are kept until they hold no thread.
  // A task of the map is stopped once by this stop; a cancelled one again
  // when a cancellation moved it from the map after it was stopped (stopping
  // it again is harmless). Waited for outside the lock: a waiting stop joins
  // the task's worker. A kept task that is done is stopped with waiting too:
  // its last metrics report, an upload in flight or its worker releasing the
  // task (and the gRPC channel of its uploads) may still run, which must not
  // happen while a program that returned from start() is already exiting. The
  // tasks are picked again once those picked are stopped, until a pick finds
  // none (or, from model code, until this stop gives a pick up to a waiting
  // stop at work): a stop from model code may have left a task that came
  // meanwhile to this one.
  //
  // A stop from outside model code picks the tasks without a turn, so an
  // outside force_stop never waits for its joins. It holds nothing that a
  // stop it waits for needs: a frame of a task it joins that stops the
  // runner either takes the turn and the lock, which it does not hold, or
  // finds a waiting stop at work and gives up. A stop from model code picks
  // them in its turn, and leaves them to a waiting stop that is stopping
  // tasks, as it does its first pass: that stop may hold the task lock while
  // it joins the calling frame's worker, or be joining a worker whose frame
  // waits for this one. While it stops the tasks it picked it holds no turn
  // and no lock but counts in final_joins_, so that a stop that a frame of
  // one of them calls leaves the tasks to it instead of joining this thread.
  for (;;) {
    std::vector<std::shared_ptr<RunnerTask>> running;
    FinalJoins final_joins(*this);
    {
      std::optional<TaskPassTurn> pick;
      if (from_model_code) {
        pick.emplace(*this, TaskPass::waiting, /*from_model_code=*/true);
        if (!pick->taken()) return;
      }
      std::lock_guard<std::mutex> lock(auto_annotation_tasks_lock);
      for (const auto& [task_id, task] : auto_annotation_tasks) {
        if (!task->is_done() && std::find(stopped.begin(), stopped.end(), task) == stopped.end()) {
          running.push_back(task);
        }
      }
      for (auto& task : _removed_tasks) running.push_back(std::move(task));
      _removed_tasks.clear();
      if (pick) {
        pick->hand_over_to_final_joins();
        final_joins.counted = true;
      }
    }
    if (running.empty()) return;
    at_stop_point(testing_hooks::StopPoint::final_pass);
    for (const auto& task : running) {
      task->stop(/*wait=*/true);
      stopped.push_back(task);
    }
  }
}

void BaseRunner::force_stop(std::optional<int> /*signum*/) {
  StopInProgress in_progress(*this);
  const bool from_model_code = runs_model_code_of(*_handle());
  is_stop = true;
  HealthProbeRequestHandler::is_alive = false;
  {
    _suppress_logging_io_error quiet;
    logging::logger().info("Force stopping runner...");
  }
  _handle()->task_start_children().cancel();
  {
    // From model code, a waiting stop that is stopping the tasks is left to
    // do so (see stop()).
    TaskPassTurn pass(*this, TaskPass::not_waiting, from_model_code);
    if (pass.taken()) {
      std::lock_guard<std::mutex> lock(auto_annotation_tasks_lock);
      for (const auto& [task_id, task] : auto_annotation_tasks) task->stop(/*wait=*/false);
    }
  }
  if (auto loops = pool()) loops->shutdown(/*wait=*/false, /*cancel_futures=*/true);
  // As in stop(): the control connection ends with the last work loop.
  _handle()->stop_control_connection_after_work_loops();
  // The abort pool is left running: abort work already handed to it still
  // runs and later cancellations are still accepted.
}

}  // namespace quelvora_protocol
