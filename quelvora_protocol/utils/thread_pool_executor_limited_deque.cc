#include "quelvora_protocol/utils/thread_pool_executor_limited_deque.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <optional>

#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/thread_pool_executor.h"

namespace quelvora_protocol::utils {

std::string_view to_string(QueueFullBehavior behavior) noexcept {
  return behavior == QueueFullBehavior::BLOCK ? "block" : "drop";
}

struct PendingEntry {
  ThreadPoolExecutorLimitedDeque::Fn fn;
  ThreadPoolExecutorLimitedDeque::Args args;
  ThreadPoolExecutorLimitedDeque::Kwargs kwargs;
};

// Everything the consumer, the workers' completion callbacks and the owner's
// threads share. Every wait happens with `lock` held exactly once, so the
// wait releases it entirely.
struct ThreadPoolExecutorLimitedDeque::State {
  State(const Options& o)
      : _executor(o.max_workers),
        _max_workers(o.max_workers),
        _max_queue_size(o.max_queue_size),
        _queue_full_behavior(o.queue_full_behavior),
        _block_callback(o.block_callback),
        _drop_callback(o.drop_callback),
        wait_timeout(o.condition_wait_timeout),
        before_hand_over(o.before_hand_over) {}

  ThreadPoolExecutor _executor;
  std::recursive_mutex _lock;
  std::condition_variable_any _condition;
  std::deque<PendingEntry> _pending_queue;  // guarded by _lock; oldest first
  bool _shutdown = false;                   // guarded by _lock; never cleared
  const int _max_workers;
  const long long _max_queue_size;
  int _running_futures = 0;  // guarded by _lock; handed over, not yet finished
  std::atomic<QueueFullBehavior> _queue_full_behavior;
  const EntryCallback _block_callback;
  const EntryCallback _drop_callback;
  const std::chrono::duration<double> wait_timeout;
  const std::function<void()> before_hand_over;
  // Set by the pool's destructor: the owner's callbacks may be gone.
  bool destroyed = false;  // guarded by _lock
  // The consumer is inside the drop callback; the destructor waits for it.
  bool consumer_dropping = false;  // guarded by _lock

  using Lock = std::unique_lock<std::recursive_mutex>;

  void wait_turn(Lock& lock) { _condition.wait_for(lock, wait_timeout); }

  bool full() const { return static_cast<long long>(_pending_queue.size()) >= _max_queue_size; }

  // Requires the lock held once by `lock`.
  bool _can_consume() const {
    return !_pending_queue.empty() && _running_futures < _max_workers;
  }

  // Removes the oldest entry and hands it to the drop callback with the lock
  // released by one level; the lock is held again when this returns or
  // throws. Notifies nobody.
  void _drop_one(Lock& lock) {
    PendingEntry entry = std::move(_pending_queue.front());
    _pending_queue.pop_front();
    if (!_drop_callback) return;
    lock.unlock();
    // The entry (and what its callable captured) dies before the lock is
    // taken again, also when the callback throws.
    struct Relock {
      Lock& lock;
      ~Relock() { lock.lock(); }
    } relock{lock};
    PendingEntry gone = std::move(entry);
    _drop_callback(gone.fn, gone.args, gone.kwargs);
  }

  void _future_done_callback() {
    {
      Lock lock(_lock);
      --_running_futures;
    }
    _condition.notify_all();
  }

  static void _consumer(const std::shared_ptr<State>& self);
  void _hand_over_failed(PendingEntry entry, std::exception_ptr error);
  void _consumer_drop(Lock& lock, PendingEntry entry);
};

void ThreadPoolExecutorLimitedDeque::State::_consumer(const std::shared_ptr<State>& self) {
  State& s = *self;
  for (;;) {
    std::shared_ptr<PendingEntry> entry;
    {
      Lock lock(s._lock);
      while (!s._can_consume()) {
        if (s._shutdown && s._pending_queue.empty()) return;
        s.wait_turn(lock);
      }
      entry = std::make_shared<PendingEntry>(std::move(s._pending_queue.front()));
      s._pending_queue.pop_front();
      // Counted as running from the moment it leaves the queue, so
      // wait_until_idle() never sees an idle pool while it is in transit.
      ++s._running_futures;
    }
    if (s.before_hand_over) s.before_hand_over();
    std::optional<Future<void>> future;
    std::exception_ptr refused;
    try {
      // The entry is shared with the work item so that it is still ours,
      // intact, when the inner pool refuses the item: the worker moves it
      // out only when it runs it.
      future = s._executor.submit([entry] {
        PendingEntry running = std::move(*entry);
        running.fn(running.args, running.kwargs);
      });
    } catch (...) {
      refused = std::current_exception();
    }
    if (future) {
      entry.reset();
      // The future's result is never read: an error of the callable stays in it.
      future->add_done_callback([self](const Future<void>&) { self->_future_done_callback(); });
      continue;
    }
    s._hand_over_failed(std::move(*entry), refused);  // rethrows unless shut down
    return;
  }
}

// The inner pool refused the entry the consumer had taken. Nothing can be
// handed over any more, so the pool is shut down from here on (later and
// waiting submitters are refused), and the entry and every entry still
// queued go through the drop callback on this thread. Only then does the
// entry stop counting as running, so an idle pool means that every entry has
// run or been dropped.
void ThreadPoolExecutorLimitedDeque::State::_hand_over_failed(PendingEntry entry,
                                                              std::exception_ptr error) {
  bool shut_down = false;
  {
    Lock lock(_lock);
    shut_down = _shutdown;
    _shutdown = true;
    _consumer_drop(lock, std::move(entry));
    while (!_pending_queue.empty()) {
      PendingEntry next = std::move(_pending_queue.front());
      _pending_queue.pop_front();
      _consumer_drop(lock, std::move(next));
    }
    --_running_futures;
  }
  _condition.notify_all();
  _executor.shutdown(/*wait=*/false);
  // A refusal after shutdown is the pool's orderly end; any other failure
  // (the process is exiting, no thread could be started) ends the consumer
  // with its error, which NamedThread reports on stderr.
  if (!shut_down) std::rethrow_exception(error);
}

// The consumer's drop: like _drop_one, but on the consumer thread, where an
// error of the callback has nobody to reach but stderr, and where the pool
// may have been destroyed meanwhile: then the entry is discarded like the
// destructor discards the queued ones.
void ThreadPoolExecutorLimitedDeque::State::_consumer_drop(Lock& lock, PendingEntry entry) {
  const bool call = _drop_callback && !destroyed;
  consumer_dropping = call;
  lock.unlock();
  try {
    PendingEntry gone = std::move(entry);
    if (call) _drop_callback(gone.fn, gone.args, gone.kwargs);
  } catch (...) {
    try {
      const std::string text = "Exception in the drop callback of a bounded-queue pool:\n" +
                               format_exception(std::current_exception());
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
    } catch (...) {
    }
  }
  lock.lock();
  if (call) {
    consumer_dropping = false;
    _condition.notify_all();
  }
}

ThreadPoolExecutorLimitedDeque::ThreadPoolExecutorLimitedDeque(Options options)
    : max_workers_(options.max_workers),
      max_queue_size_(options.max_queue_size >= 1
                          ? options.max_queue_size
                          : throw ValueError("max_queue_size must be greater than 0")),
      state_(std::make_shared<State>(options)),
      _consumer_thread("", [state = state_] { State::_consumer(state); }) {}

ThreadPoolExecutorLimitedDeque::~ThreadPoolExecutorLimitedDeque() {
  bool on_consumer = false;
  {
    std::lock_guard<std::mutex> lock(consumer_mu_);
    on_consumer = _consumer_thread.is_current();
  }
  std::deque<PendingEntry> discarded;
  {
    State::Lock lock(state_->_lock);
    state_->_shutdown = true;
    state_->destroyed = true;
    discarded.swap(state_->_pending_queue);
    // No callback runs once the destructor has returned: a drop the consumer
    // began before is waited for (unless this is that very callback's thread).
    while (state_->consumer_dropping && !on_consumer) state_->wait_turn(lock);
  }
  state_->_condition.notify_all();
  discarded.clear();
  {
    std::lock_guard<std::mutex> lock(consumer_mu_);
    _consumer_thread.detach();
  }
  state_->_executor.shutdown(/*wait=*/false);
}

void ThreadPoolExecutorLimitedDeque::submit(Fn fn, Args args, Kwargs kwargs) {
  State& s = *state_;
  State::Lock lock(s._lock);
  while (s.full() && !s._shutdown) {
    if (s._queue_full_behavior.load() == QueueFullBehavior::BLOCK) {
      if (s._block_callback) s._block_callback(fn, args, kwargs);
      s.wait_turn(lock);
    } else {
      // Tested again afterwards: another thread may have taken the slot
      // while the drop callback ran without the lock.
      s._drop_one(lock);
    }
  }
  if (s._shutdown) throw RuntimeError("Cannot submit new work after shutdown");
  s._pending_queue.push_back(PendingEntry{std::move(fn), std::move(args), std::move(kwargs)});
  lock.unlock();
  s._condition.notify_one();
}

void ThreadPoolExecutorLimitedDeque::shutdown(bool wait, bool cancel_futures) {
  State& s = *state_;
  {
    State::Lock lock(s._lock);
    s._shutdown = true;
    if (cancel_futures) {
      while (!s._pending_queue.empty()) s._drop_one(lock);
    }
  }
  s._condition.notify_all();
  if (wait) {
    std::lock_guard<std::mutex> lock(consumer_mu_);
    _consumer_thread.join();
  }
  // Never cancel inside the inner pool: all it holds are entries already
  // handed over, which count as running. Cancelling one that a worker has
  // not picked up yet would lose it without a drop callback.
  s._executor.shutdown(wait);
}

bool ThreadPoolExecutorLimitedDeque::try_join() {
  bool consumer_joined = false;
  {
    // A waiting shutdown that holds the lock is joining the consumer already.
    std::unique_lock<std::mutex> lock(consumer_mu_, std::try_to_lock);
    consumer_joined = lock.owns_lock() && _consumer_thread.try_join();
  }
  // Tried whatever the consumer does: a joined consumer hands nothing over
  // any more, so no worker starts after that.
  const bool workers_joined = state_->_executor.try_join();
  return consumer_joined && workers_joined;
}

long long ThreadPoolExecutorLimitedDeque::get_pending_queue_size() const {
  State::Lock lock(state_->_lock);
  return static_cast<long long>(state_->_pending_queue.size());
}

bool ThreadPoolExecutorLimitedDeque::is_shutdown() const {
  State::Lock lock(state_->_lock);
  return state_->_shutdown;
}

void ThreadPoolExecutorLimitedDeque::wait_until_idle(const Event* additional_stop_event) const {
  State& s = *state_;
  State::Lock lock(s._lock);
  while (!s._pending_queue.empty() || s._running_futures > 0) {
    if (additional_stop_event != nullptr && additional_stop_event->is_set()) return;
    s.wait_turn(lock);
  }
}

QueueFullBehavior ThreadPoolExecutorLimitedDeque::queue_full_behavior() const noexcept {
  return state_->_queue_full_behavior.load();
}

void ThreadPoolExecutorLimitedDeque::set_queue_full_behavior(QueueFullBehavior behavior) noexcept {
  state_->_queue_full_behavior.store(behavior);
}

}  // namespace quelvora_protocol::utils
