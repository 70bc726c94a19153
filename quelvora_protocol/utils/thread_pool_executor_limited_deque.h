// ThreadPoolExecutorLimitedDeque: a fixed worker pool fed from a bounded
// double-ended queue of pending entries, with a policy for a full queue.
//
// Work waits in the pool's own pending queue, which never holds more than
// max_queue_size entries. One consumer thread moves the oldest entry to an
// inner ThreadPoolExecutor of max_workers threads, and only while fewer than
// max_workers entries count as running, so the inner pool holds at most
// max_workers entries: one handed over while a worker is finishing the
// previous one may wait there a moment, already counted as running (the
// inner pool is never asked to cancel it). Every entry still in the pending
// queue can be dropped or cancelled.
// With one worker, entries run one at a time in submission order.
//
// A pending entry is (fn, args, kwargs): the callable, its positional
// arguments and its named arguments, kept apart so the callbacks see all
// three. Arguments are type-erased (std::any); submit_call() packs ordinary
// typed arguments and unpacks them for the call, and a callback reads them
// back with std::any_cast<const T&>(args[i]).
//
// When submit() finds the queue full, it acts on queue_full_behavior(), read
// afresh at every turn (the owner may change it at any time, without a lock):
//  - BLOCK (the default): calls the block callback, if any, with the new
//    submission's fn/args/kwargs, on the submitting thread with the pool's
//    lock held, then waits for room (one turn lasts at most the condition
//    wait timeout, 3 s by default, after which the queue is tested again);
//  - DROP (and any value that is not BLOCK): removes the oldest pending entry
//    and passes it to the drop callback, if any, on the submitting thread
//    with the pool's lock released; then tests the queue again.
//
// Shutdown. shutdown(wait, cancel_futures) marks the pool shut down for good:
// later submissions, and submissions blocked at that moment, throw
// RuntimeError("Cannot submit new work after shutdown") and queue nothing.
// With cancel_futures, every pending entry goes through the drop callback,
// oldest first, on the calling thread. Otherwise the consumer keeps handing
// pending entries over until the queue is empty, then ends. With wait, the
// call joins the consumer and then waits for the running callables, so with
// the defaults (true, false) everything queued has run when it returns.
// Without wait the inner pool is shut down at once, so it may refuse an
// entry that the consumer had already taken from the queue: that entry, and
// after shutdown(false, false) the entries still queued, go through the drop
// callback on the consumer thread, possibly after shutdown() has returned.
// So every queued entry runs once or is dropped once. An entry stays counted
// as running until its drop callback has returned: when wait_until_idle()
// returns for idleness, every entry has run or been dropped.
//
// Errors. What a submitted callable throws stays in its (unread) future: the
// pool reports nothing and the entry counts as finished. An exception from
// the block callback leaves submit() with the entry not queued; one from the
// drop callback leaves submit() or shutdown() after the dropped entry is gone
// (shutdown then stops at that point: the remaining entries stay queued and
// the consumer is neither woken nor joined).
//
// Lock rules for callers. The block callback runs under the pool's
// (re-entrant) lock: it may read the pool (get_pending_queue_size,
// is_shutdown) but must not wait for a thread that needs the pool, nor call
// submit() on the full pool or wait_until_idle(). The drop callback runs
// without the lock and may use the pool, but must not wait for it to become
// idle (on the consumer thread its entry still counts as running); an error
// it throws there is written to stderr. shutdown(wait = true) must not be
// called from a submitted callable or a callback: it joins the consumer,
// which may be waiting for the very worker that calls it.
//
// Thread-safety: every member may be called from any thread. Lifetime: the
// consumer and the workers share the pool's state, so they never touch a
// destroyed pool. Destroying a pool that was not shut down discards its
// pending entries without calling any callback (the owner's callbacks may be
// dying with it), the entry on its way to a worker too when the inner pool
// refuses it, and lets running callables finish in the background; shut it
// down first to run or drop them. Once the destructor has returned, no
// callback of the pool runs any more: it waits for a drop that the consumer
// has begun (unless it runs inside that very callback).
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "quelvora_protocol/utils/event.h"
#include "quelvora_protocol/utils/ordered_map.h"
#include "quelvora_protocol/utils/threads.h"

namespace quelvora_protocol::utils {

// "Behavior when the pending task queue is full."
enum class QueueFullBehavior { DROP, BLOCK };

// "drop" / "block"; any other value reads "drop", as it acts.
std::string_view to_string(QueueFullBehavior behavior) noexcept;

// The limit of every wait on the pool's condition, in seconds: a waiter whose
// wait ends by time-out tests its condition again.
inline constexpr double _condition_wait_timeout_seconds = 3.0;

class ThreadPoolExecutorLimitedDeque {
 public:
  using Args = std::vector<std::any>;
  using Kwargs = OrderedMap<std::string, std::any>;
  // Called on a worker with the entry's own positional and named arguments
  // (it may move out of them: the entry is consumed).
  using Fn = std::function<void(Args&, Kwargs&)>;
  // The block and drop callbacks: (fn, args, kwargs) of the affected entry.
  using EntryCallback = std::function<void(const Fn&, const Args&, const Kwargs&)>;

  struct Options {
    int max_workers = 1;
    long long max_queue_size = 0;
    QueueFullBehavior queue_full_behavior = QueueFullBehavior::BLOCK;
    EntryCallback block_callback{};  // empty: none
    EntryCallback drop_callback{};   // empty: none
    // Tests shrink this; the production value is the constant above.
    std::chrono::duration<double> condition_wait_timeout{_condition_wait_timeout_seconds};
    // Test seam: called on the consumer thread after it took an entry and
    // released the lock, just before the hand-over to the inner pool, so a
    // test can force what may happen in that gap. Empty in production.
    std::function<void()> before_hand_over{};
  };

  // Throws ValueError("max_queue_size must be greater than 0") when
  // max_queue_size < 1, before anything is built; the inner pool rejects
  // max_workers < 1 with its own ValueError. Starts the consumer thread
  // (a background thread with no name of its own) last.
  explicit ThreadPoolExecutorLimitedDeque(Options options);
  ~ThreadPoolExecutorLimitedDeque();
  ThreadPoolExecutorLimitedDeque(const ThreadPoolExecutorLimitedDeque&) = delete;
  ThreadPoolExecutorLimitedDeque& operator=(const ThreadPoolExecutorLimitedDeque&) = delete;

  // Queues (fn, args, kwargs), acting on the queue-full behaviour while the
  // queue is full. Returns nothing: the caller learns nothing of the call's
  // outcome. Throws as described above.
  void submit(Fn fn, Args args = {}, Kwargs kwargs = {});

  // submit() for an ordinary callable: fn(args...) runs on a worker. Each
  // argument is stored (decayed, so it must be copyable for std::any) as one
  // positional argument, moved into the call when it runs.
  template <class F, class... A>
  void submit_call(F fn, A... args) {
    static_assert(std::is_invocable_v<F&, A...>, "fn cannot be called with these arguments");
    submit(Fn([fn = std::move(fn)](Args& a, Kwargs&) mutable {
             call_unpacked<A...>(fn, a, std::index_sequence_for<A...>{});
           }),
           Args{std::any(std::move(args))...});
  }

  void shutdown(bool wait = true, bool cancel_futures = false);
  // Joins the consumer and the workers that have ended (after a shutdown),
  // without ever waiting for a thread that still runs (an upload that has
  // not returned yet): after shutdown(wait = false) each ended thread would
  // otherwise keep its stack. True when the pool holds no thread any more.
  bool try_join();

  // Entries waiting in the bounded queue (handed-over ones are not counted).
  long long get_pending_queue_size() const;
  bool is_shutdown() const;

  // Returns once nothing is pending or running, or when the event is found
  // set at the start of a turn (so within one condition wait timeout of
  // being set). An idle pool returns at once without looking at the event.
  void wait_until_idle(const Event* additional_stop_event = nullptr) const;

  // The queue's capacity (fixed).
  long long max_queue_size() const noexcept { return max_queue_size_; }
  int max_workers() const noexcept { return max_workers_; }

  QueueFullBehavior queue_full_behavior() const noexcept;
  // Takes effect at the next turn of a submission on a full queue, including
  // one that is blocked now.
  void set_queue_full_behavior(QueueFullBehavior behavior) noexcept;

  struct State;

 private:
  template <class... A, class F, std::size_t... I>
  static void call_unpacked(F& fn, Args& a, std::index_sequence<I...>) {
    fn(std::move(*std::any_cast<A>(&a[I]))...);
  }

  const int max_workers_;
  const long long max_queue_size_;
  const std::shared_ptr<State> state_;
  std::mutex consumer_mu_;   // serialises joins of the consumer handle
  NamedThread _consumer_thread;  // guarded by consumer_mu_ after construction
};

}  // namespace quelvora_protocol::utils
