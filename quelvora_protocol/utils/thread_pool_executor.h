// ThreadPoolExecutor, Future<T> and Promise<T>: a worker pool whose submissions
// return futures that can be waited on, cancelled and observed.
//
// Future<T> is a copyable handle to a shared result slot. Its state moves
// pending -> running -> finished or pending -> cancelled; a Promise that
// completes it without marking it running, or is destroyed first (the
// future then fails with a RuntimeError), moves it from pending to finished.
// Nothing leaves finished or cancelled.
//  - cancel() succeeds only while pending (true also when already cancelled);
//    a running or finished future cannot be cancelled.
//  - result() waits and returns the value (a copy; T may be void), rethrows the
//    task's exception, or throws CancelledError. result_for(d) does the same
//    but throws TimeoutError when the future is not done within d.
//  - add_done_callback(fn) runs fn exactly once when the future finishes or is
//    cancelled, on the thread that completes it; when the future is already
//    done, at once on the caller's thread. Callbacks run in the order added and
//    without any lock held. An exception from a callback is written to stderr
//    and dropped: it never reaches the pool's worker or the caller.
//
// ThreadPoolExecutor(max_workers, thread_name_prefix) runs submitted callables
// in first-in-first-out order on at most max_workers threads. Threads start
// lazily: a submission starts one new worker when no idle worker can take the
// work and fewer than max_workers exist. Workers are NamedThreads named
// "<prefix>_<i>" (i = 0, 1, ...), or "ThreadPoolExecutor-<N>_<i>" without a
// prefix, N counting the pools of the process made without one (0, 1, ...).
//  - submit(f, args...) copies/moves f and args into the task and calls
//    f(args...) with them on a worker; it returns Future<R>. After shutdown it
//    throws RuntimeError("cannot schedule new futures after shutdown"); once
//    set_process_exiting() was called, RuntimeError("cannot schedule new
//    futures after interpreter shutdown").
//  - shutdown(wait, cancel_futures) refuses further work at once. With
//    cancel_futures, every queued task that has not started is cancelled (its
//    callbacks run on the calling thread). Work still queued otherwise runs to
//    its end. With wait, it returns once every worker has finished the queue
//    and ended; called from one of the pool's own workers, it waits for the
//    other workers only and never joins its own thread, nor waits for another
//    worker that is shutting the pool down with waiting too (each would wait
//    for the other): a shutdown from outside the pool waits for those.
//    Idempotent; any thread may call it, any number of times.
//  - Lifetime: the workers share the pool's state (shared_ptr), so a pool may
//    be destroyed while they still run. The destructor is shutdown(wait =
//    false): queued work still runs, and the workers are detached. Call
//    shutdown() (wait = true) first when the work touches objects that die
//    with the owner.
//
// Thread-safety: all members of all three classes may be called from any
// thread. A Promise is the single producer of its future.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/event.h"
#include "quelvora_protocol/utils/threads.h"

namespace quelvora_protocol {

// The result of a cancelled future was asked for.
class CancelledError : public Error {
 public:
  CancelledError() : Error("the future was cancelled") {}
  using Error::Error;
};

}  // namespace quelvora_protocol

namespace quelvora_protocol::utils {

template <class T>
class Future;
template <class T>
class Promise;

namespace detail {

enum class FutureStatus { kPending, kRunning, kCancelled, kFinished };

// Writes "exception calling callback for future:\n<traceback>" to stderr.
void report_callback_exception(std::exception_ptr e) noexcept;

template <class T>
struct FutureState {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using Callback = std::function<void(const Future<T>&)>;

  std::mutex mu;
  std::condition_variable cv;
  FutureStatus status = FutureStatus::kPending;  // guarded by mu
  std::optional<Stored> value;                   // guarded by mu; set when finished
  std::exception_ptr error;                      // guarded by mu
  std::vector<Callback> callbacks;               // guarded by mu; cleared when done

  bool done_locked() const {
    return status == FutureStatus::kCancelled || status == FutureStatus::kFinished;
  }
};

template <class T>
void invoke_callback(const typename FutureState<T>::Callback& fn, const Future<T>& f) noexcept {
  try {
    fn(f);
  } catch (...) {
    report_callback_exception(std::current_exception());
  }
}

// Sets the final status, wakes waiters and runs the callbacks outside the
// lock. Returns false (changing nothing) when the future was already done.
template <class T>
bool complete(const std::shared_ptr<FutureState<T>>& s, std::unique_lock<std::mutex>& lock,
              FutureStatus status) {
  if (s->done_locked()) return false;
  s->status = status;
  std::vector<typename FutureState<T>::Callback> callbacks = std::move(s->callbacks);
  s->callbacks.clear();
  lock.unlock();
  s->cv.notify_all();
  const Future<T> handle(s);
  for (const auto& fn : callbacks) invoke_callback<T>(fn, handle);
  return true;
}

}  // namespace detail

template <class T>
class Future {
 public:
  using Callback = std::function<void(const Future&)>;

  // An empty handle; valid() is false and nothing else may be called.
  Future() = default;

  bool valid() const noexcept { return state_ != nullptr; }

  bool cancel() {
    std::unique_lock<std::mutex> lock(state_->mu);
    if (state_->status == detail::FutureStatus::kCancelled) return true;
    if (state_->status != detail::FutureStatus::kPending) return false;
    return detail::complete(state_, lock, detail::FutureStatus::kCancelled);
  }

  bool cancelled() const { return status() == detail::FutureStatus::kCancelled; }
  bool running() const { return status() == detail::FutureStatus::kRunning; }
  bool done() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->done_locked();
  }

  // Blocks until done (finished or cancelled).
  void wait() const {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait(lock, [this] { return state_->done_locked(); });
  }

  // Blocks at most `timeout`; returns whether the future is done.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    const auto deadline = steady_deadline_after(timeout);
    if (!deadline) {
      wait();
      return true;
    }
    std::unique_lock<std::mutex> lock(state_->mu);
    return state_->cv.wait_until(lock, *deadline, [this] { return state_->done_locked(); });
  }

  T result() const {
    wait();
    return take_result();
  }

  template <class Rep, class Period>
  T result_for(std::chrono::duration<Rep, Period> timeout) const {
    if (!wait_for(timeout)) throw TimeoutError("timed out waiting for the future's result");
    return take_result();
  }

  // Blocks until done; the task's exception, or null when it returned
  // normally. Throws CancelledError for a cancelled future.
  std::exception_ptr exception() const {
    wait();
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->status == detail::FutureStatus::kCancelled) throw CancelledError();
    return state_->error;
  }

  void add_done_callback(Callback fn) const {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      if (!state_->done_locked()) {
        state_->callbacks.push_back(std::move(fn));
        return;
      }
    }
    detail::invoke_callback<T>(fn, *this);
  }

 private:
  friend class Promise<T>;
  template <class U>
  friend bool detail::complete(const std::shared_ptr<detail::FutureState<U>>&,
                               std::unique_lock<std::mutex>&, detail::FutureStatus);

  explicit Future(std::shared_ptr<detail::FutureState<T>> state) : state_(std::move(state)) {}

  detail::FutureStatus status() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->status;
  }

  // Requires done().
  T take_result() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->status == detail::FutureStatus::kCancelled) throw CancelledError();
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return *state_->value;
  }

  std::shared_ptr<detail::FutureState<T>> state_;
};

// The producing side of a Future. Move-only. A promise destroyed before it
// delivered a result completes its future with
// RuntimeError("the future's producer ended without a result"), so no waiter
// waits forever. Completing an already done future is ignored.
template <class T>
class Promise {
 public:
  Promise() : state_(std::make_shared<detail::FutureState<T>>()) {}
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&& other) noexcept {
    if (this != &other) {
      abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Promise() { abandon(); }

  Future<T> get_future() const { return Future<T>(state_); }

  // Marks the future running; false when it was cancelled (do not run then).
  bool set_running_or_notify_cancel() {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->status != detail::FutureStatus::kPending) {
      return state_->status == detail::FutureStatus::kRunning;
    }
    state_->status = detail::FutureStatus::kRunning;
    return true;
  }

  void set_result()
    requires std::is_void_v<T>
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    if (state_->done_locked()) return;
    state_->value.emplace();
    detail::complete(state_, lock, detail::FutureStatus::kFinished);
  }

  template <class U = T>
    requires(!std::is_void_v<T>)
  void set_result(U&& value) {
    std::unique_lock<std::mutex> lock(state_->mu);
    if (state_->done_locked()) return;
    state_->value.emplace(std::forward<U>(value));
    detail::complete(state_, lock, detail::FutureStatus::kFinished);
  }

  void set_exception(std::exception_ptr error) {
    std::unique_lock<std::mutex> lock(state_->mu);
    if (state_->done_locked()) return;
    state_->error = std::move(error);
    detail::complete(state_, lock, detail::FutureStatus::kFinished);
  }

 private:
  void abandon() noexcept {
    if (!state_) return;
    try {
      set_exception(std::make_exception_ptr(
          RuntimeError("the future's producer ended without a result")));
    } catch (...) {
    }
    state_.reset();
  }

  std::shared_ptr<detail::FutureState<T>> state_;
};

// From now on every pool refuses new work: the process is exiting. Called by
// the exit path; `false` clears the flag again and exists for tests only.
void set_process_exiting(bool exiting = true) noexcept;
bool process_exiting() noexcept;

namespace detail {

class WorkItem {
 public:
  virtual ~WorkItem() = default;
  virtual void run() noexcept = 0;
  virtual void cancel() noexcept = 0;
};

template <class R, class Fn, class... Args>
class TaskItem final : public WorkItem {
 public:
  template <class F, class... A>
  TaskItem(Promise<R> promise, F&& fn, A&&... args)
      : promise_(std::move(promise)), fn_(std::forward<F>(fn)), args_(std::forward<A>(args)...) {}

  void run() noexcept override {
    if (!promise_.set_running_or_notify_cancel()) return;
    try {
      if constexpr (std::is_void_v<R>) {
        std::apply(std::move(fn_), std::move(args_));
        promise_.set_result();
      } else {
        promise_.set_result(std::apply(std::move(fn_), std::move(args_)));
      }
    } catch (...) {
      promise_.set_exception(std::current_exception());
    }
  }

  void cancel() noexcept override { promise_.get_future().cancel(); }

 private:
  Promise<R> promise_;
  Fn fn_;
  std::tuple<Args...> args_;
};

struct ExecutorState;

}  // namespace detail

class ThreadPoolExecutor {
 public:
  // Throws ValueError("max_workers must be greater than 0") when
  // max_workers < 1.
  explicit ThreadPoolExecutor(int max_workers, std::string thread_name_prefix = "");
  ~ThreadPoolExecutor();
  ThreadPoolExecutor(const ThreadPoolExecutor&) = delete;
  ThreadPoolExecutor& operator=(const ThreadPoolExecutor&) = delete;

  template <class F, class... Args>
  auto submit(F&& fn, Args&&... args)
      -> Future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> {
    using R = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
    Promise<R> promise;
    Future<R> future = promise.get_future();
    enqueue(std::make_unique<detail::TaskItem<R, std::decay_t<F>, std::decay_t<Args>...>>(
        std::move(promise), std::forward<F>(fn), std::forward<Args>(args)...));
    return future;
  }

  void shutdown(bool wait = true, bool cancel_futures = false);
  bool is_shutdown() const;
  // Joins the workers that have ended (they end only after a shutdown),
  // without ever waiting for one that still runs: after shutdown(wait =
  // false) each ended worker would otherwise keep its stack. True when the
  // pool holds no thread any more.
  bool try_join();

  int max_workers() const noexcept { return max_workers_; }
  // Worker threads started so far (they are never replaced).
  int num_threads() const;

 private:
  void enqueue(std::unique_ptr<detail::WorkItem> item);

  const int max_workers_;
  const std::string thread_name_prefix_;
  const std::shared_ptr<detail::ExecutorState> state_;
};

}  // namespace quelvora_protocol::utils
