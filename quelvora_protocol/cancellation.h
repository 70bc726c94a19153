// Item cancellation: the current item id of each thread, the model author's
// abort callback, the recently-aborted ids the work loops consult, the abort
// pool, and the control connection that hears about cancellations.
//
// All of this state is process-wide and shared by every runner: one abort
// callback, one abort pool, one set of recently-aborted ids. Each piece sits
// behind its own plain (non-recursive) lock; none of those locks is ever held
// while another of them or a runner lock is taken (only a runner handle's
// abort-work count, which takes nothing inside, may be taken inside the abort
// pool's lock), so a caller may hold a runner's `auto_annotation_tasks_lock`
// while it calls _trigger_abort(). The state is never destroyed: background
// threads may use it while static destructors run.
//
// A cancellation takes two steps. _trigger_abort() records the id at once, on
// the caller's thread, so every work loop sees it (_is_recently_aborted()),
// and hands the slow part to the abort pool: stopping the auto-annotation task
// the id belongs to and calling the abort callback. The caller never waits
// for that part. An abort pool runs at most 4 abort works at once; further
// ones queue. A pool that a stop shut down still runs what it had queued,
// beside the new pool that the next cancellation creates.
//
// Runner lifetime. Work that outlives the call that started it (abort work,
// the control thread) reaches its runner only through the runner's
// RunnerHandle, which it holds by shared_ptr. The handle answers "is the
// runner still there?" and keeps the runner from being destroyed while such
// work uses it: a runner being destroyed waits for those short sections to
// end, and from then on the work skips its runner part (abort work still calls
// the abort callback; the control thread ends). So neither may touch a dead
// runner, whatever order things end in. On top of that, the end of start()
// stops the control connection and waits for every abort work of its runner,
// the abort callbacks included: once start() has returned or raised, nothing
// of the runner's cancellations runs or begins any more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "quelvora_protocol/utils/child_canceller.h"
#include "quelvora_protocol/utils/event.h"

namespace quelvora::client {
class StreamCall;
}

namespace quelvora_protocol {

class BaseRunner;

namespace utils {
class ThreadPoolExecutor;
}

// ------------------------------------------------------------ model code

class RunnerHandle;

// Marks the calling thread as running the model code of the runner that owns
// `handle` for as long as the scope lives: a work loop (its model calls,
// the outputs of its generate and stream items, its admission test), a
// task's frame in the model (RunnerHandle::with_model) and an abort
// callback. A stop or force stop called on such a thread leaves out the
// waits that could wait for this very thread (base_runner.h). Scopes nest;
// the innermost one holds.
class ModelCodeScope {
 public:
  explicit ModelCodeScope(const RunnerHandle* handle) noexcept;
  ~ModelCodeScope();
  ModelCodeScope(const ModelCodeScope&) = delete;
  ModelCodeScope& operator=(const ModelCodeScope&) = delete;

 private:
  const RunnerHandle* previous_;
};

// Whether the calling thread runs model code of `handle`'s runner now.
bool runs_model_code_of(const RunnerHandle& handle) noexcept;

// ------------------------------------------------------------ runner handle

// What a runner shares with its background work. Created with the runner
// (RunnerHandleOwner) and held by shared_ptr by the work, so it outlives the
// runner. Thread-safe.
class RunnerHandle {
 public:
  explicit RunnerHandle(BaseRunner& runner) : runner_(&runner) {}
  RunnerHandle(const RunnerHandle&) = delete;
  RunnerHandle& operator=(const RunnerHandle&) = delete;

  // Runs fn(runner) while the runner is guaranteed to stay alive and returns
  // true; returns false without running fn once the runner is being
  // destroyed. Several calls may run at once. fn must be short (the runner's
  // destruction waits for it) and must not destroy the runner.
  template <class F>
  bool with_runner(F&& fn) {
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (!runner_) return false;
    std::forward<F>(fn)(*runner_);
    return true;
  }

  // Ends the runner's control connection promptly: its pauses end at once and
  // its open call is cancelled, so the control thread reaches its stop test.
  // A cancellation the thread is handing over at that moment (see
  // with_runner_for_control()) is finished first; once this has returned the
  // connection starts no abort work any more, also for a response it has
  // already read. Idempotent; called once a stopping runner has no work loop
  // left (below), at the end of start() and when the runner is destroyed.
  void stop_control_connection();
  // Runs fn(runner) for a cancellation the control connection has read, and
  // returns true, unless the connection is stopping or the runner is gone.
  // fn must be short: stop_control_connection() waits for it.
  template <class F>
  bool with_runner_for_control(F&& fn) {
    std::lock_guard<std::mutex> gate(control_gate_mu_);
    if (control_stop_.is_set()) return false;
    return with_runner(std::forward<F>(fn));
  }

  // The work loops that run now. A stopping runner keeps its control
  // connection until the last of them has returned: a loop still finishing
  // its item after stop() must hear of that item's cancellation.
  void work_loop_entered();
  // `runner_stopping`: the runner's is_stop when the loop returned. The last
  // loop to return from a stopping runner ends the control connection.
  void work_loop_left(bool runner_stopping);
  // Called by stop() and force_stop() once is_stop is set: ends the control
  // connection now when no work loop runs, else when the last one returns.
  void stop_control_connection_after_work_loops();
  bool control_connection_stopping() const { return control_stop_.is_set(); }
  // A pause of the control thread: waits at most `d`, less when the control
  // connection is stopped. Returns whether it was stopped.
  bool wait_control_stop_for(std::chrono::duration<double> d) const {
    return control_stop_.wait_for(d);
  }
  // Registers the control thread's open call, so stop_control_connection()
  // can cancel it. Returns false, registering nothing, when the control
  // connection is already stopping: the caller cancels the call itself.
  bool set_control_call(std::shared_ptr<quelvora::client::StreamCall> call);
  void clear_control_call();

  // The runner's model as its auto-annotation tasks reach it. A task's
  // worker may outlive the call that stopped it (a stop that does not wait),
  // while the program may destroy the runner, its model first, as soon as
  // start() has ended. start() ends only after a waiting stop of its tasks
  // (its own, or one already begun), unless that stop fails: a task's stop
  // that raises ends it early, and the tasks it has not reached yet run on.
  // So tasks call the model only
  // through with_model(), and the model is closed before that point: when
  // start() ends, and at the latest when the runner is destroyed.
  //
  // with_model() runs fn(runner) and returns true while the model is open,
  // or returns false without running fn once it is closed. Calls may run at
  // once and may take long (a whole prediction). fn runs as model code of
  // the runner (ModelCodeScope).
  template <class F>
  bool with_model(F&& fn) {
    {
      std::lock_guard<std::mutex> lock(model_mu_);
      if (model_closed_) return false;
      ++model_calls_;
    }
    struct Leave {
      RunnerHandle& h;
      ~Leave() { h.model_call_left(); }
    } leave{*this};
    ModelCodeScope model_code(this);
    // runner_ is cleared only after close_model() has seen this call leave.
    std::forward<F>(fn)(*runner_);
    return true;
  }
  // Refuses every later with_model() call and waits for those in progress.
  // Idempotent. Must not be called from inside a with_model() call.
  void close_model();

  // Abort work of this runner handed to the abort pool (a cancellation's
  // task stop and abort callback, or the abort callback of an item whose
  // call was lost), counted from its hand-over until it has returned or was
  // dropped unrun. The end of start() waits for it: the program may destroy
  // the runner, and so its model, as soon as start() has ended, and a
  // callback is the model's own code.
  void abort_work_begun();
  void abort_work_ended();
  // Until no abort work of this runner is queued or running. Must not be
  // called from abort work.
  void wait_for_abort_work();

  // The children a task's start waits for (its media probe). A task starts
  // on the primary work loop while it holds the runner's task lock, so a
  // stop cancels this before it takes that lock: the probe in progress is
  // killed and the start fails at once, instead of holding the stop for the
  // probe's whole time limit; later probes are killed as they begin.
  utils::ChildCanceller& task_start_children() noexcept { return task_start_children_; }

  // Called while the runner is destroyed, before its fields are: stops the
  // control connection, closes the model and waits for the with_runner()
  // calls in progress; later ones run nothing.
  void release();

 private:
  void model_call_left();

  mutable std::shared_mutex mu_;
  BaseRunner* runner_;  // guarded by mu_; null once released

  utils::ChildCanceller task_start_children_;

  std::mutex model_mu_;
  std::condition_variable model_idle_;
  int model_calls_ = 0;        // guarded by model_mu_
  bool model_closed_ = false;  // guarded by model_mu_

  utils::Event control_stop_;
  // Held while the control thread hands a cancellation over; taken once by
  // stop_control_connection() after control_stop_ is set.
  std::mutex control_gate_mu_;
  std::mutex call_mu_;
  std::shared_ptr<quelvora::client::StreamCall> control_call_;  // guarded by call_mu_

  std::mutex loops_mu_;
  int loops_running_ = 0;        // guarded by loops_mu_
  bool stop_requested_ = false;  // guarded by loops_mu_

  std::mutex abort_mu_;
  std::condition_variable abort_idle_;
  int abort_works_ = 0;  // guarded by abort_mu_
};

// Marks the calling thread's work loop as running for as long as it lives
// (RunnerHandle::work_loop_entered / work_loop_left). The work loop holds one.
class WorkLoopScope {
 public:
  explicit WorkLoopScope(BaseRunner& runner);
  ~WorkLoopScope();
  WorkLoopScope(const WorkLoopScope&) = delete;
  WorkLoopScope& operator=(const WorkLoopScope&) = delete;

 private:
  BaseRunner& runner_;
};

// The runner's member that owns its handle. Declared as the runner's last
// field but one (only the hook registration comes after it and goes first),
// so it releases the handle while every other field still exists.
class RunnerHandleOwner {
 public:
  explicit RunnerHandleOwner(BaseRunner& runner)
      : handle_(std::make_shared<RunnerHandle>(runner)) {}
  ~RunnerHandleOwner() { handle_->release(); }
  RunnerHandleOwner(const RunnerHandleOwner&) = delete;
  RunnerHandleOwner& operator=(const RunnerHandleOwner&) = delete;

  const std::shared_ptr<RunnerHandle>& get() const noexcept { return handle_; }

 private:
  const std::shared_ptr<RunnerHandle> handle_;
};

// ------------------------------------------------------- current item id

// The id of the work item the calling thread is processing: set by the work
// loop around each item, so model code running on a work-loop thread sees its
// item; none on every other thread (abort-pool threads, task workers, threads
// the model started). Public.
std::optional<std::string> get_item_id();

// Sets the calling thread's current item id (the work loop only).
void _set_item_id(std::optional<std::string> item_id);

// ------------------------------------------------------------ abort callback

// Aborts the item with the given id, for instance by cancelling a request the
// model sent elsewhere under that id. An empty function means "no callback".
using AbortCallback = std::function<void(const std::string&)>;

// Installs the abort callback used for cancellations triggered from now on.
// It runs on an abort-pool thread (4 per pool), once per accepted
// cancellation and once per item whose call was lost with the connection
// (_call_abort_callback); what it throws is logged and dropped. A call made
// for a runner whose start() runs has returned before that start() returns
// or raises, so the callback may use the runner's model; a call that never
// returns holds start() up, and so do four such calls ahead of the runner's
// work in the process-wide pool. An empty callback means none:
// cancellations of ids that do not begin with "task-" are then ignored
// altogether. Initially _default_abort_callback. Public.
void register_item_abort_callback(AbortCallback callback);

// The initial callback: logs that the model has no abort callback.
void _default_abort_callback(const std::string& item_id);

// ---------------------------------------------------------------- abort pool

// The abort pool (4 workers, thread names beginning "abort-"), created on
// first use and again after a shutdown.
std::shared_ptr<utils::ThreadPoolExecutor> _get_abort_executor();

// Shuts the abort pool down without waiting: work already handed to it still
// runs, and the next cancellation creates a new pool. Does nothing when there
// is no pool. Public; called by stop().
void shutdown_abort_executor();

// ------------------------------------------------------------ cancellation

// Records that `item_id` was cancelled and hands its abort work to the abort
// pool; returns without waiting for it. Ignored: an empty or absent id, and,
// when the registered callback is empty, an id that does not begin with
// "task-". An id still among the last 1000 recorded is skipped as a
// duplicate. Takes no runner lock. Throws what creating the pool or handing
// it the work throws (the id stays recorded); a shutdown of the pool at the
// same time cannot make the work get lost.
void _trigger_abort(BaseRunner& runner, const std::optional<std::string>& item_id);

// The abort work of one cancellation: stops the runner's auto-annotation task
// of a "task-" id (without waiting for it), then calls `callback` unless it is
// empty. Never throws: each part logs its own errors. Runs on the abort pool.
void _run_abort(const std::shared_ptr<RunnerHandle>& runner, const AbortCallback& callback,
                const std::string& item_id);

// Calls the registered abort callback for `item_id` on the abort pool,
// without recording the id as aborted and without touching any task: for an
// item whose call was lost (the platform may offer it again, and it must then
// be served), so the model stops work whose outputs can no longer arrive.
// Counted as abort work of `runner`. Does nothing for an empty id or an
// empty callback; never waits.
void _call_abort_callback(BaseRunner& runner, const std::string& item_id);

// Whether `item_id` is among the last 1000 recorded cancellations (the work
// loops' test).
bool _is_recently_aborted(const std::string& item_id);

// Capacity of the recently-aborted ids.
inline constexpr std::size_t RECENTLY_ABORTED_CAPACITY = 1000;

// -------------------------------------------------------- control connection

// The body of the control thread: keeps a control stream open to the
// platform, calls _trigger_abort() for each cancellation it announces, and
// reconnects after a pause whenever the stream ends or fails, until the
// runner stops. Returns once it has seen the stop; never throws. Runs on the
// calling thread (tests call it directly).
void _start_control_connection(BaseRunner& runner);

// Starts the control thread: a detached NamedThread "control-connection"
// running _start_control_connection(). It holds only the runner's handle, so
// it never keeps the process alive and never touches a destroyed runner.
// Called by start().
void _launch_control_connection(BaseRunner& runner);

// Ends the control connection at once (see RunnerHandle), whether or not
// work loops still run.
void _stop_control_connection(BaseRunner& runner);

namespace testing_hooks {
// Sizes of the recently-aborted queue and of its set (always equal).
std::pair<std::size_t, std::size_t> recently_aborted_sizes();
// A seam for tests of the control connection's gate: called on the control
// thread with the item id of each cancellation it has read, before it hands
// the cancellation over, so a test can stop the connection in that gap.
// Empty (the default): nothing is called.
void set_control_cancellation_read_hook(std::function<void(const std::string&)> hook);
}  // namespace testing_hooks

}  // namespace quelvora_protocol
