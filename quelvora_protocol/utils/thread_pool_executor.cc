#include "quelvora_protocol/utils/thread_pool_executor.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <system_error>
#include <thread>

namespace quelvora_protocol::utils {
namespace detail {

void report_callback_exception(std::exception_ptr e) noexcept {
  try {
    const std::string text = "exception calling callback for future:\n" + format_exception(e);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
  }
}

struct ExecutorState {
  std::mutex mu;
  std::condition_variable work_cv;    // work queued or shutdown
  std::condition_variable exited_cv;  // a worker left its loop
  std::deque<std::unique_ptr<WorkItem>> queue;  // guarded by mu
  bool shutdown = false;                        // guarded by mu
  int idle = 0;  // guarded by mu; live workers not running a task
  int live = 0;  // guarded by mu; workers started and not yet out of their loop
  int started = 0;  // guarded by mu; workers ever started
  std::vector<NamedThread> threads;  // guarded by mu; handles not yet joined
  // guarded by mu; live workers that called shutdown(wait = true) on this
  // pool themselves (a task that stops its own pool's owner)
  std::vector<std::thread::id> shutting_down;
};

}  // namespace detail

namespace {

std::atomic<bool> g_process_exiting{false};

// The pool whose worker the calling thread is, if any.
thread_local const detail::ExecutorState* t_worker_of = nullptr;

void worker_loop(const std::shared_ptr<detail::ExecutorState>& s) {
  t_worker_of = s.get();
  std::unique_lock<std::mutex> lock(s->mu);
  // Counted idle from its start (by enqueue) until it takes a task.
  for (;;) {
    s->work_cv.wait(lock, [&] { return !s->queue.empty() || s->shutdown; });
    --s->idle;
    if (s->queue.empty()) break;  // shut down and nothing left to run
    std::unique_ptr<detail::WorkItem> item = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    item->run();
    item.reset();  // the task's captures die outside the lock
    lock.lock();
    ++s->idle;
  }
  --s->live;
  std::erase(s->shutting_down, std::this_thread::get_id());
  lock.unlock();
  s->exited_cv.notify_all();
  t_worker_of = nullptr;
}

std::string default_prefix() {
  static std::atomic<int> counter{0};
  return "ThreadPoolExecutor-" + std::to_string(counter.fetch_add(1));
}

}  // namespace

void set_process_exiting(bool exiting) noexcept { g_process_exiting.store(exiting); }
bool process_exiting() noexcept { return g_process_exiting.load(); }

ThreadPoolExecutor::ThreadPoolExecutor(int max_workers, std::string thread_name_prefix)
    : max_workers_(max_workers > 0 ? max_workers
                                   : throw ValueError("max_workers must be greater than 0")),
      thread_name_prefix_(thread_name_prefix.empty() ? default_prefix()
                                                     : std::move(thread_name_prefix)),
      state_(std::make_shared<detail::ExecutorState>()) {}

ThreadPoolExecutor::~ThreadPoolExecutor() {
  shutdown(/*wait=*/false);
  std::vector<NamedThread> threads;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    threads.swap(state_->threads);
  }
  for (NamedThread& t : threads) t.detach();
}

void ThreadPoolExecutor::enqueue(std::unique_ptr<detail::WorkItem> item) {
  detail::ExecutorState& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.shutdown) throw RuntimeError("cannot schedule new futures after shutdown");
  if (process_exiting()) {
    throw RuntimeError("cannot schedule new futures after interpreter shutdown");
  }
  s.queue.push_back(std::move(item));
  const bool no_idle_worker = s.queue.size() > static_cast<std::size_t>(s.idle);
  if (no_idle_worker && s.started < max_workers_) {
    const std::string name = thread_name_prefix_ + "_" + std::to_string(s.started);
    ++s.live;
    ++s.idle;
    try {
      s.threads.emplace_back(name, [state = state_] { worker_loop(state); });
      ++s.started;
    } catch (const std::system_error&) {
      --s.live;
      --s.idle;
      // Existing workers will take the task; with none, refuse it.
      if (s.started == 0) {
        s.queue.pop_back();
        throw RuntimeError("can't start new thread");
      }
    }
  }
  s.work_cv.notify_one();
}

void ThreadPoolExecutor::shutdown(bool wait, bool cancel_futures) {
  detail::ExecutorState& s = *state_;
  std::deque<std::unique_ptr<detail::WorkItem>> to_cancel;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.shutdown = true;
    if (cancel_futures) to_cancel.swap(s.queue);
  }
  s.work_cv.notify_all();
  for (auto& item : to_cancel) item->cancel();
  to_cancel.clear();
  if (!wait) return;

  std::vector<NamedThread> threads;
  {
    std::unique_lock<std::mutex> lock(s.mu);
    if (t_worker_of != &s) {
      s.exited_cv.wait(lock, [&] { return s.live == 0; });
      threads.swap(s.threads);
    } else {
      // From one of the pool's own workers: it waits neither for itself nor
      // for another worker doing the same (the two would wait for each
      // other); their threads are left for a shutdown from outside the pool,
      // or the destructor. The caller's own thread is detached, as before.
      auto shutting = [&](std::thread::id id) {
        return std::find(s.shutting_down.begin(), s.shutting_down.end(), id) !=
               s.shutting_down.end();
      };
      if (!shutting(std::this_thread::get_id())) {
        s.shutting_down.push_back(std::this_thread::get_id());
        s.exited_cv.notify_all();
      }
      s.exited_cv.wait(lock, [&] { return s.live <= static_cast<int>(s.shutting_down.size()); });
      std::vector<NamedThread> kept;
      for (NamedThread& t : s.threads) {
        (!t.is_current() && shutting(t.get_id()) ? kept : threads).push_back(std::move(t));
      }
      s.threads = std::move(kept);
    }
  }
  for (NamedThread& t : threads) {
    if (t.is_current()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

bool ThreadPoolExecutor::try_join() {
  std::vector<NamedThread> ended;
  bool none_left = false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto& threads = state_->threads;
    for (auto it = threads.begin(); it != threads.end();) {
      if (!it->is_alive() && !it->is_current()) {
        ended.push_back(std::move(*it));
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
    none_left = threads.empty();
  }
  for (NamedThread& t : ended) t.join();  // their bodies have finished: at once
  return none_left;
}

bool ThreadPoolExecutor::is_shutdown() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->shutdown;
}

int ThreadPoolExecutor::num_threads() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->started;
}

}  // namespace quelvora_protocol::utils
