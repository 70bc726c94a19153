#include "quelvora_protocol/cancellation.h"

#include <deque>
#include <string_view>
#include <unordered_set>

#include "quelvora/client/stream_call.h"
#include "quelvora/utils/logging.h"
#include "quelvora_protocol/auto_annotation_task.h"
#include "quelvora_protocol/base_runner.h"
#include "quelvora_protocol/utils/thread_pool_executor.h"

namespace quelvora_protocol {

namespace {

using quelvora::utils::logging::exc_info;
using quelvora::utils::logging::logger;

constexpr int kAbortWorkers = 4;
// The pool names its workers "<prefix>_<i>": "abort-_0", "abort-_1", ...
constexpr const char* kAbortThreadPrefix = "abort-";
constexpr std::string_view kTaskPrefix = "task-";

bool is_task_item_id(const std::string& item_id) {
  return std::string_view(item_id).starts_with(kTaskPrefix);
}

thread_local std::optional<std::string> t_item_id;
// The handle of the runner whose model code the calling thread runs now.
thread_local const RunnerHandle* t_model_code_of = nullptr;

// The three pieces of process-wide state, each with its own lock. Leaked:
// abort-pool threads and the control thread may use them during static
// destruction.
struct CallbackState {
  std::mutex mu;
  AbortCallback callback{&_default_abort_callback};  // guarded by mu
};

struct ExecutorState {
  std::mutex mu;
  std::shared_ptr<utils::ThreadPoolExecutor> pool;  // guarded by mu; null: none yet / shut down
};

// The recently-aborted ids: a first-in-first-out queue (the order of
// recording, for eviction) and a set mirroring it (for membership).
struct AbortedState {
  std::mutex mu;
  std::deque<std::string> ids;            // guarded by mu; oldest first
  std::unordered_set<std::string> id_set;  // guarded by mu; exactly the ids above
};

CallbackState& callback_state() {
  static auto* s = new CallbackState;
  return *s;
}

ExecutorState& executor_state() {
  static auto* s = new ExecutorState;
  return *s;
}

AbortedState& aborted_state() {
  static auto* s = new AbortedState;
  return *s;
}

// REQUIRES: executor_state().mu held.
const std::shared_ptr<utils::ThreadPoolExecutor>& abort_executor_locked(ExecutorState& s) {
  if (!s.pool) s.pool = std::make_shared<utils::ThreadPoolExecutor>(kAbortWorkers, kAbortThreadPrefix);
  return s.pool;
}

// Records the id unless it is already recorded; returns whether it did.
bool record_aborted_id(const std::string& item_id) {
  AbortedState& s = aborted_state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.id_set.contains(item_id)) return false;
  if (s.ids.size() >= RECENTLY_ABORTED_CAPACITY) {
    s.id_set.erase(s.ids.front());
    s.ids.pop_front();
  }
  s.ids.push_back(item_id);
  s.id_set.insert(item_id);
  return true;
}

// Counts one abort work of a runner (RunnerHandle::abort_work_begun) from
// its hand-over to the pool until done(), or until the work is destroyed
// unrun (a pool that refused it). Move-only: the count follows the work.
class AbortWorkTicket {
 public:
  explicit AbortWorkTicket(std::shared_ptr<RunnerHandle> handle) : handle_(std::move(handle)) {
    handle_->abort_work_begun();
  }
  AbortWorkTicket(AbortWorkTicket&& other) noexcept : handle_(std::move(other.handle_)) {}
  AbortWorkTicket& operator=(AbortWorkTicket&&) = delete;
  ~AbortWorkTicket() { done(); }

  const std::shared_ptr<RunnerHandle>& handle() const noexcept { return handle_; }
  // The work has returned. The handle stays alive to the end of this call.
  void done() noexcept {
    if (auto handle = std::move(handle_)) handle->abort_work_ended();
  }

 private:
  std::shared_ptr<RunnerHandle> handle_;
};

// The task part of an abort: stops the runner's task that the "task-" id
// belongs to, if the runner still runs that task for this very item.
void stop_task_of(const std::shared_ptr<RunnerHandle>& handle, const std::string& item_id) {
  // Worked out before any lock: a malformed id fails here.
  const std::string task_id = extract_task_id_from_runner_item_id(item_id);
  handle->with_runner([&](BaseRunner& runner) {
    std::lock_guard<std::mutex> lock(runner.auto_annotation_tasks_lock);
    auto it = runner.auto_annotation_tasks.find(task_id);
    if (it == runner.auto_annotation_tasks.end() || !it->second) return;
    const std::shared_ptr<RunnerTask> task = it->second;
    if (task->item_id() != item_id) {
      logger().warning(
          "Ignoring request to stop auto-annotation task with ID '%s' because cancellation "
          "item_id %s does not match current task item_id %s.",
          task_id, item_id, task->item_id());
      return;
    }
    logger().info("Stopping auto-annotation task '%s'", task_id);
    runner.auto_annotation_tasks.erase(task_id);
    // Its worker may still be inside the model for a while, and what a stop
    // without waiting leaves (the last metrics report, an upload in flight)
    // runs on: the runner keeps the task until it holds no thread, and its
    // stop joins it (see BaseRunner::stop()).
    runner._keep_removed_task(task);
    task->stop(false);
  });
}

}  // namespace

// ------------------------------------------------------------ model code

ModelCodeScope::ModelCodeScope(const RunnerHandle* handle) noexcept : previous_(t_model_code_of) {
  t_model_code_of = handle;
}

ModelCodeScope::~ModelCodeScope() { t_model_code_of = previous_; }

bool runs_model_code_of(const RunnerHandle& handle) noexcept { return t_model_code_of == &handle; }

// ------------------------------------------------------------ runner handle

void RunnerHandle::stop_control_connection() {
  control_stop_.set();
  // A cancellation being handed over under the gate goes first; any later
  // one sees the signal.
  { std::lock_guard<std::mutex> gate(control_gate_mu_); }
  std::shared_ptr<quelvora::client::StreamCall> call;
  {
    std::lock_guard<std::mutex> lock(call_mu_);
    call = control_call_;
  }
  if (call) call->cancel();
}

bool RunnerHandle::set_control_call(std::shared_ptr<quelvora::client::StreamCall> call) {
  std::lock_guard<std::mutex> lock(call_mu_);
  // Checked under the lock: stop_control_connection() sets the signal before
  // it looks for a call, so either it sees this call or this sees the signal.
  if (control_stop_.is_set()) return false;
  control_call_ = std::move(call);
  return true;
}

void RunnerHandle::clear_control_call() {
  std::shared_ptr<quelvora::client::StreamCall> old;
  std::lock_guard<std::mutex> lock(call_mu_);
  old = std::move(control_call_);
  control_call_.reset();
}

void RunnerHandle::work_loop_entered() {
  std::lock_guard<std::mutex> lock(loops_mu_);
  ++loops_running_;
}

void RunnerHandle::work_loop_left(bool runner_stopping) {
  bool end_control = false;
  {
    std::lock_guard<std::mutex> lock(loops_mu_);
    --loops_running_;
    // stop_requested_ covers a stop() that set is_stop after this loop read
    // it: whichever of the two takes the lock last sees the other's part.
    end_control = loops_running_ == 0 && (runner_stopping || stop_requested_);
  }
  if (end_control) stop_control_connection();
}

void RunnerHandle::stop_control_connection_after_work_loops() {
  bool end_control = false;
  {
    std::lock_guard<std::mutex> lock(loops_mu_);
    stop_requested_ = true;
    end_control = loops_running_ == 0;
  }
  if (end_control) stop_control_connection();
}

WorkLoopScope::WorkLoopScope(BaseRunner& runner) : runner_(runner) {
  runner_._handle()->work_loop_entered();
}

WorkLoopScope::~WorkLoopScope() { runner_._handle()->work_loop_left(runner_.is_stop.load()); }

void RunnerHandle::close_model() {
  std::unique_lock<std::mutex> lock(model_mu_);
  model_closed_ = true;
  model_idle_.wait(lock, [this] { return model_calls_ == 0; });
}

void RunnerHandle::model_call_left() {
  std::lock_guard<std::mutex> lock(model_mu_);
  if (--model_calls_ == 0) model_idle_.notify_all();
}

void RunnerHandle::abort_work_begun() {
  std::lock_guard<std::mutex> lock(abort_mu_);
  ++abort_works_;
}

void RunnerHandle::abort_work_ended() {
  std::lock_guard<std::mutex> lock(abort_mu_);
  if (--abort_works_ == 0) abort_idle_.notify_all();
}

void RunnerHandle::wait_for_abort_work() {
  std::unique_lock<std::mutex> lock(abort_mu_);
  abort_idle_.wait(lock, [this] { return abort_works_ == 0; });
}

void RunnerHandle::release() {
  stop_control_connection();
  close_model();
  std::unique_lock<std::shared_mutex> lock(mu_);
  runner_ = nullptr;
}

// ------------------------------------------------------- current item id

std::optional<std::string> get_item_id() { return t_item_id; }

void _set_item_id(std::optional<std::string> item_id) { t_item_id = std::move(item_id); }

// ------------------------------------------------------------ abort callback

void register_item_abort_callback(AbortCallback callback) {
  CallbackState& s = callback_state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.callback = std::move(callback);
}

void _default_abort_callback(const std::string& item_id) {
  logger().info("Item %s was cancelled, but abort callback not implemented for this model",
                item_id);
}

// ---------------------------------------------------------------- abort pool

std::shared_ptr<utils::ThreadPoolExecutor> _get_abort_executor() {
  ExecutorState& s = executor_state();
  std::lock_guard<std::mutex> lock(s.mu);
  return abort_executor_locked(s);
}

void shutdown_abort_executor() {
  ExecutorState& s = executor_state();
  std::shared_ptr<utils::ThreadPoolExecutor> pool;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    pool = std::move(s.pool);
    s.pool.reset();
    // Refuses new work before the lock is released, so no submission can
    // reach a pool that is no longer current.
    if (pool) pool->shutdown(/*wait=*/false);
  }
  // Dropping the last handle does not wait either: queued work still runs.
}

// ------------------------------------------------------------ cancellation

void _trigger_abort(BaseRunner& runner, const std::optional<std::string>& item_id) {
  AbortCallback callback;
  {
    CallbackState& s = callback_state();
    std::lock_guard<std::mutex> lock(s.mu);
    callback = s.callback;
  }
  if (!item_id || item_id->empty()) return;
  if (!callback && !is_task_item_id(*item_id)) return;

  if (!record_aborted_id(*item_id)) {
    logger().debug("Skipping duplicate abort for item_id %s", *item_id);
    return;
  }
  logger().info("Abort item id '%s'", *item_id);

  // The work holds the runner's handle, never the runner itself. Its copy of
  // the model's callback goes before the work counts as done.
  auto work = [ticket = AbortWorkTicket(runner._handle()), callback = std::move(callback),
               id = *item_id]() mutable {
    _run_abort(ticket.handle(), callback, id);
    callback = nullptr;
    ticket.done();
  };
  // Lookup and submission under one lock: a concurrent
  // shutdown_abort_executor() either comes first (and this creates a new
  // pool) or after (and the work, already queued, still runs). Submitting
  // never blocks, and no other lock is held here.
  ExecutorState& s = executor_state();
  std::lock_guard<std::mutex> lock(s.mu);
  abort_executor_locked(s)->submit(std::move(work));
}

void _call_abort_callback(BaseRunner& runner, const std::string& item_id) {
  AbortCallback callback;
  {
    CallbackState& s = callback_state();
    std::lock_guard<std::mutex> lock(s.mu);
    callback = s.callback;
  }
  if (item_id.empty() || !callback) return;
  logger().info("Calling the abort callback for item id '%s': its call was lost", item_id);
  auto work = [ticket = AbortWorkTicket(runner._handle()), callback = std::move(callback),
               id = item_id]() mutable {
    try {
      ModelCodeScope model_code(ticket.handle().get());
      callback(id);
    } catch (...) {
      logger().warning(exc_info, "Abort callback raised exception for item_id %s", id);
    }
    callback = nullptr;
    ticket.done();
  };
  ExecutorState& s = executor_state();
  std::lock_guard<std::mutex> lock(s.mu);
  abort_executor_locked(s)->submit(std::move(work));
}

void _run_abort(const std::shared_ptr<RunnerHandle>& runner, const AbortCallback& callback,
                const std::string& item_id) {
  if (is_task_item_id(item_id)) {
    try {
      stop_task_of(runner, item_id);
    } catch (...) {
      logger().warning(exc_info, "Stopping auto-annotation task raised exception for item_id %s",
                       item_id);
    }
  }
  if (callback) {
    try {
      ModelCodeScope model_code(runner.get());
      callback(item_id);
    } catch (...) {
      logger().warning(exc_info, "Abort callback raised exception for item_id %s", item_id);
    }
  }
}

bool _is_recently_aborted(const std::string& item_id) {
  AbortedState& s = aborted_state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.id_set.contains(item_id);
}

namespace testing_hooks {

std::pair<std::size_t, std::size_t> recently_aborted_sizes() {
  AbortedState& s = aborted_state();
  std::lock_guard<std::mutex> lock(s.mu);
  return {s.ids.size(), s.id_set.size()};
}

}  // namespace testing_hooks

}  // namespace quelvora_protocol
