// BaseRunner: the class a model author subclasses.
//
// A subclass implements the four model operations and calls start(). From
// then on the runner long-polls the platform on `num_parallel_polls` work
// loops, runs each work item through the operation its method type selects,
// posts the outputs on the same stream, listens for cancellations on a
// control connection, and stops on stop(), SIGTERM or process exit.
//
// Concurrency contract for model authors: the model operations are called
// concurrently, by every work loop and (runner_item_predict) by the worker of
// every running auto-annotation task. The runner adds no lock around them. The
// inputs of the work loops' predict and generate calls in flight are bounded
// by `input_semaphore` (max_batch_inputs permits): a call takes one permit
// per input, except a generate item of more than max_batch_inputs inputs,
// which takes all max_batch_inputs permits once for the whole item and so
// runs alone among the permit holders. Stream items take no permits.
//
// Lifetime: a runner may be destroyed as soon as its start() has returned or
// raised: by then the runner has been stopped (start() runs the waiting stop
// itself when none had begun), its work loops, its stops and its abort
// callbacks have returned, and its tasks no longer run (start() names the
// exceptions). A runner that is destroyed (or whose construction fails)
// removes itself from the SIGTERM target and the process-exit hooks, so
// neither can reach a dead object.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quelvora/api/resources.pb.h"
#include "quelvora/api/service.pb.h"
#include "quelvora/api/status.pb.h"
#include "quelvora/client/base.h"
#include "quelvora/client/stub.h"
#include "quelvora/utils/logging.h"
#include "quelvora_protocol/cancellation.h"
#include "quelvora_protocol/multi_acquire_semaphore.h"
#include "quelvora_protocol/task_interface.h"
#include "quelvora_protocol/utils/constants.h"
#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/generator.h"
#include "quelvora_protocol/utils/health.h"
#include "quelvora_protocol/utils/ordered_map.h"
#include "quelvora_protocol/utils/thread_pool_executor.h"

namespace grpc {
class Channel;
}

namespace quelvora_protocol {

namespace api = quelvora::api;
using utils::Generator;

// The platform's public API endpoint, the default of `base_url`.
inline constexpr const char* DEFAULT_BASE_URL = "https://api.quelvora.com";

// The error raised when no user id is known.
class UserError : public Error {
 public:
  using Error::Error;
};

// The value of an extra named constructor argument: set on the same-named
// field of the `Runner` description message.
using RunnerFieldValue =
    std::variant<std::string, const char*, long long, int, double, bool, std::vector<std::string>>;

// The stub factory: returns a new (stub, channel) pair.
using StubFactory = std::function<
    std::pair<std::shared_ptr<quelvora::client::Stub>, std::shared_ptr<grpc::Channel>>()>;

// Constructor arguments (designated initialisers:
// `MyRunner({.runner_id = "r1", .nodepool_id = "np", ...})`). Every field has a
// default member initialiser, so a designated list may leave any of them out
// without -Wmissing-field-initializers warnings.
struct BaseRunnerOptions {
  std::string runner_id{};
  std::string nodepool_id{};
  std::string compute_cluster_id{};
  // Empty or absent: QUELVORA_USER_ID supplies it.
  std::optional<std::string> user_id{};
  // Accepted and not read.
  bool check_runner_exists = true;
  std::string base_url = DEFAULT_BASE_URL;
  std::optional<std::string> pat{};
  std::optional<std::string> token{};
  // Number of work loops; also the default of max_batch_inputs.
  int num_parallel_polls = 4;
  // Accepted and not read.
  std::optional<int> health_check_port = 8080;
  // Extra named arguments: fields of the `Runner` message describing the
  // runner, in the order given. An "id" among them is replaced by runner_id.
  std::vector<std::pair<std::string, RunnerFieldValue>> kwargs{};
  // Replaces auth_helper.get_stub_and_channel() (hosts that build their own
  // channels, and tests).
  StubFactory stub_factory{};
  // Makes the task of an auto-annotation work item. Unset (the default):
  // AutoAnnotationTask::create with the process's task settings. Tests set
  // it to build tasks with their own settings or stand-ins.
  RunnerTaskFactory task_factory{};
};

class BaseRunner : public quelvora::client::BaseClient, public utils::HealthProbeRequestHandler {
 public:
  explicit BaseRunner(BaseRunnerOptions options);
  ~BaseRunner() override;
  BaseRunner(const BaseRunner&) = delete;
  BaseRunner& operator=(const BaseRunner&) = delete;

  // ------------------------------------------------------------- lifecycle

  // Runs the runner: the process clean-up hook, the control connection (unless
  // QUELVORA_CONTROL_CHANNEL_ENABLE is off), then the work loops until they
  // end. Raises the error that ended a work loop; a second start() raises
  // RuntimeError.
  //
  // However the loops end, the runner is stopped before start() returns or
  // raises. When no stop() has begun (an interrupt of the single inline loop,
  // a work loop's error, a force_stop(), a failure before the loops), start()
  // runs stop() itself, with its log lines: the tasks end in order (their
  // queued annotations and last metrics sent, their children collected) and
  // the other work loops finish their turns. A stop already begun (SIGTERM's,
  // another thread's, the model's) is waited for instead.
  //
  // Once start() has returned or raised, nothing of the runner runs, and the
  // program may destroy it: every pooled work loop has finished its turn (one
  // in its long poll is waited for, as stop() waits for it), every stop begun
  // until then has returned, the control connection has been told to stop and
  // starts no abort work, every abort callback and abort task stop started for
  // this runner has returned (so a callback may use the model; one that never
  // returns holds start() up), no task runs, and the model is closed to the
  // tasks. A SIGTERM that comes later runs a stop of its own, which the
  // runner's destructor waits for.
  //
  // What may still run then:
  //  - the worker of a task whose own frame stopped the runner when no other
  //    stop joined it (a stop never joins its own thread), ending its run away
  //    from the model;
  //  - a task that a custom task_factory started after the last look of the
  //    last stop over the tasks, which no stop begun so far stops, and one it
  //    started after a stop's first pass that was done when that stop found
  //    it, which is not joined. The runner's own tasks never start that late:
  //    once a stop has begun, a task's start fails ("ffprobe was stopped
  //    before it finished");
  //  - when a task's stop raises (in the stop that start() runs, whose error
  //    start() raises, or logs behind a work loop's, or in a stop already
  //    begun), the tasks that stop had not reached, and, when it raised in its
  //    first pass over the task map, the tasks that had left the map (cancelled
  //    or replaced, and stopped without waiting), which it no longer waits for.
  //    Such a task stops itself without waiting at its next frame, which meets
  //    the closed model;
  //  - a task's last metrics report, when the platform has not answered it
  //    within the 10 s a waiting stop gives the task's metrics uploader: the
  //    uploader's thread ends with the call, at its deadline.
  //
  // Exit statuses and the loop pool's errors: SIGINT with several work loops,
  // or with the single loop while it pauses after a failed turn, force-stops
  // and ends the process at once with status 130, and too many connection
  // errors end it at once with status 1: start() does not return then. A stop
  // that shuts the loop pool down while start() is still starting the pooled
  // loops (0.02 s apart) makes start() raise the pool's RuntimeError "cannot
  // schedule new futures after shutdown", and a force_stop() while a pooled
  // loop is submitted but not yet started makes it raise "the future was
  // cancelled", each after the end described above.
  void start();
  // Orderly stop: the tasks and the pooled work loops are waited for (not the
  // single inline loop; a task that left the map, cancelled or replaced, that a
  // concurrent stop picked first is left to that stop, and a custom task
  // started late to none, see start()); the abort pool is shut down without
  // waiting (the end of start() waits for the runner's abort work). Safe to
  // call from any thread, any number of times, before, during or after
  // start().
  //
  // Also from model code: a work loop's model call, the outputs of its generate
  // or stream item, its admission test, a task's frame in the model, an abort
  // callback (and exit() called there: the exit hook's stop then runs on that
  // thread). There it never waits for a lock, a turn or a thread that waits for
  // the calling model call, whatever order the stops come in, and leaves what
  // could to the stop in progress and to the end of start(), which wait for
  // them: it does not wait for the pooled loops (another loop may be waiting
  // for the input permits that the calling call holds); and in each of its two
  // passes over the tasks (the task map first, then the tasks the first did not
  // reach: started since, or that left the map, cancelled or replaced, and were
  // stopped without waiting then), when a waiting stop is stopping tasks (one
  // that has its turn over the task map, holding the task lock while it joins
  // their workers, or one called from model code that is picking or joining the
  // tasks of its second pass), it leaves the tasks to that stop, which may be
  // joining the calling frame's worker or a worker whose frame waits for this
  // one, and which stops the tasks that come meanwhile too, up to its last pick
  // over them (which finds none, or which it gives up to another waiting stop
  // at work; a custom task started after the last stop's last pick is stopped
  // by none of the stops begun so far, see start()). Otherwise it stops the
  // tasks and waits for each, as from anywhere else; its own task it stops
  // without waiting for the frame that called it. So a model must not call
  // stop() while it holds a lock of its own that another task's frame may be
  // waiting for. A thread the model starts itself is not model code to the
  // runner: a stop called there waits as from any other thread, so a model call
  // must not wait for it.
  void stop(std::optional<int> signum = std::nullopt);
  // Stop without waiting for the tasks or the work loops. It still takes the
  // task lock, so it waits for a stop() that is stopping the tasks under it;
  // called from model code (see stop()) it leaves the tasks to a waiting
  // stop that is stopping tasks and returns instead.
  void force_stop(std::optional<int> signum = std::nullopt);

  // -------------------------------------------------------- model operations
  // Base versions exist and raise NotImplementedError; a subclass must
  // override all four.

  virtual api::RunnerItemOutput get_runner_item_output_for_status(const api::Status& status) = 0;
  virtual api::RunnerItemOutput runner_item_predict(const api::RunnerItem& request) = 0;
  // Parameters are taken by value: a coroutine keeps its arguments.
  virtual Generator<api::RunnerItemOutput> runner_item_generate(api::RunnerItem request) = 0;
  virtual Generator<api::RunnerItemOutput> runner_item_stream(
      Generator<api::RunnerItem> request_iterator) = 0;

  // ------------------------------------------------------------- admission

  // Seconds a non-primary work loop sleeps after a refused admission.
  virtual double admission_control_backoff() const;
  // True when the runner may take new work now.
  virtual bool check_admission();

  // ------------------------------------------------------------ description

  // The attribute fallback: the field of `runner_info` named `name`, as text
  // (texts unchanged, numbers in decimal). Throws AttributeError when the
  // message has no such field.
  std::string runner_attr(const std::string& name) const;
  bool has_runner_attr(const std::string& name) const;
  // "Runner Details: \n" + name=value entries of kwargs joined by ", " + "\n".
  std::string to_string() const;

  // ---------------------------------------------------------------- fields
  // Identity and settings, fixed after construction.
  std::string runner_id;
  std::string nodepool_id;
  std::string compute_cluster_id;
  std::string user_id;
  quelvora::utils::logging::Logger* logger;
  utils::OrderedMap<std::string, RunnerFieldValue> kwargs;
  api::Runner runner_info;
  int num_parallel_polls;
  std::atomic<bool> is_stop{false};
  std::unique_ptr<MultiAcquireSemaphore> input_semaphore;
  long long max_batch_inputs = 0;
  long long max_conn_error_interval_sec = 0;
  std::string runner_replica_id;

  // Every wait of the runner; tests shrink it before start().
  utils::RunnerTiming timing;
  // The bound of a turn's send queue (quelvora::client::SendQueue): how far
  // a model may run ahead of the platform reading its outputs.
  std::size_t send_queue_capacity_bytes = quelvora::client::SendQueue::DEFAULT_CAPACITY_BYTES;

  // The task map, task id to task, in insertion order.
  std::mutex auto_annotation_tasks_lock;
  utils::OrderedMap<std::string, std::shared_ptr<RunnerTask>> auto_annotation_tasks;
  // Tasks that left the map stopped without waiting (cancelled, or done and
  // replaced by a new task of their id) and may still hold a thread: each is
  // kept until it holds none (RunnerTask::holds_no_thread()), for stop() to
  // stop with waiting, which joins it. Guarded by auto_annotation_tasks_lock.
  std::vector<std::shared_ptr<RunnerTask>> _removed_tasks;

  // The connection-error budget.
  std::mutex _error_lock;
  long long _conn_error_count = 0;                            // guarded by _error_lock
  std::chrono::steady_clock::time_point _last_successful_conn_time;  // guarded by _error_lock

  // The current stub and its channel; read without the refresh lock.
  std::shared_ptr<quelvora::client::Stub> stub() const;
  std::shared_ptr<grpc::Channel> channel() const;

  // The work loops' pool, when more than one loop runs; null otherwise.
  std::shared_ptr<utils::ThreadPoolExecutor> pool() const;

  // ------------------------------------------------------------- internals
  // Public for the runtime's own components and for tests; not for model code.

  // Replaces the stub unless another thread already replaced
  // `current_active_stub` (none: always replace). Never throws.
  void _update_stub(std::shared_ptr<quelvora::client::Stub> current_active_stub = nullptr);
  // "task runner item ids: <ids>" for the unfinished tasks, or "".
  std::string _task_runner_item_ids();
  // A finished task stays in the map until a request replaces it or a
  // cancellation removes it, and a removed one in _removed_tasks until it
  // holds no thread: the threads of such tasks that have ended are joined
  // here, so that they do not keep their stacks, and the removed tasks that
  // hold no thread any more are let go; a thread still running is left for
  // a later call, never waited for. The primary loop calls this at each
  // turn.
  void _join_ended_task_threads();
  // Keeps `task`, which leaves the map stopped without waiting, in
  // _removed_tasks unless it holds no thread, and lets go of the kept ones
  // that hold none by now. The caller holds auto_annotation_tasks_lock.
  void _keep_removed_task(std::shared_ptr<RunnerTask> task);
  // Shrinks an output above MAX_RUNNER_RESPONSE_SIZE in place; returns
  // whether it did.
  bool _truncate_runner_item_output(api::RunnerItemOutput& result);
  void _run_init_process();
  void _long_poll_loop();
  void _single_thread_loop(bool is_primary_thread);

  const RunnerTaskFactory& task_factory() const { return task_factory_; }
  // What the runner's background work (abort work, the control thread) holds
  // instead of the runner itself (cancellation.h).
  const std::shared_ptr<RunnerHandle>& _handle() const noexcept { return handle_.get(); }

 protected:
  friend class RunnerTestAccess;

 private:
  // The SIGTERM target and process-exit hook of this runner; unregisters both
  // when destroyed (runner destroyed, or its construction failed).
  struct HookRegistration;
  // Construction steps 10 and 11 (defined with the lifecycle).
  std::shared_ptr<HookRegistration> install_hooks();

  mutable std::mutex stub_mu_;  // guards stub_ and channel_ (never held long)
  std::shared_ptr<quelvora::client::Stub> stub_;
  std::shared_ptr<grpc::Channel> channel_;
  std::mutex _stub_update_lock;
  StubFactory stub_factory_;
  RunnerTaskFactory task_factory_;

  mutable std::mutex pool_mu_;
  std::shared_ptr<utils::ThreadPoolExecutor> pool_;
  std::atomic<bool> started_{false};

  // Calls of stop() and force_stop() running now, so the end of start() can
  // wait for them.
  class StopInProgress;
  void wait_for_stops_in_progress();
  // The end of start(), however it ended (`failure`: its error, if any).
  void end_of_start(std::exception_ptr failure);
  // Set by the first step of every stop(): a waiting stop has begun.
  std::atomic<bool> stop_begun_{false};
  std::mutex stops_mu_;
  std::condition_variable stops_done_;
  int stops_running_ = 0;  // guarded by stops_mu_

  // The pass of a stop over the tasks under the task lock, from before it
  // takes the lock until it has released it. One stop at a time makes it,
  // so a stop called from model code can tell whether a waiting stop holds
  // the lock while it joins the tasks' workers (see stop()).
  enum class TaskPass { none, waiting, not_waiting };
  class TaskPassTurn;
  TaskPass task_pass_ = TaskPass::none;  // guarded by stops_mu_
  std::condition_variable task_pass_free_;
  // Stops called from model code that are stopping the tasks of their final
  // pass, which they picked in their turn: they hold no lock then, but join
  // the tasks' workers.
  class FinalJoins;
  int final_joins_ = 0;  // guarded by stops_mu_
  // Whether a waiting stop is stopping tasks: one has the turn, or stops
  // the tasks of its final pass. Called with stops_mu_ held.
  bool waiting_stop_stops_tasks() const;

  // The last two fields are destroyed first, hooks_ then handle_, while every
  // other field still exists; also when the constructor throws after
  // installing the hooks (no destructor body runs then).
  //
  // Waits for background work that is using this runner and cuts off any
  // later use.
  RunnerHandleOwner handle_{*this};
  // Keep last: removes the SIGTERM target and the exit hook, and waits for a
  // stop of this runner that one of them is running. That stop uses handle_
  // and the other fields, so nothing of the runner may go before it.
  std::shared_ptr<HookRegistration> hooks_;  // shared_ptr: the type is defined with the lifecycle
};

std::ostream& operator<<(std::ostream& os, const BaseRunner& runner);

namespace testing_hooks {
// The points of a stop() at which the seam below is called, on the stopping
// thread.
enum class StopPoint {
  first_pass,      // its turn and the task lock taken, before it stops the tasks of the map
  between_passes,  // its loop, control and abort steps done, before its final pass
  final_pass,      // each time its final pass has picked tasks, before it stops them
};
// A seam for tests of stops that cross: every stop() calls it at each point
// above, so that a test can hold a stop there while another one begins or
// gets so far. At first_pass the caller holds the task lock. Empty (the
// default): nothing is called.
void set_stop_point_hook(std::function<void(StopPoint)> hook);
}  // namespace testing_hooks

// A scope in which a log record that cannot be written (the process is ending
// and its output is already closed) is dropped without an error report: it
// turns the logger's raise_exceptions() switch off and restores its earlier
// value when it ends, also when the body throws. The switch is process-wide.
class _suppress_logging_io_error {
 public:
  _suppress_logging_io_error();
  ~_suppress_logging_io_error();
  _suppress_logging_io_error(const _suppress_logging_io_error&) = delete;
  _suppress_logging_io_error& operator=(const _suppress_logging_io_error&) = delete;

 private:
  bool saved_;
};

}  // namespace quelvora_protocol
