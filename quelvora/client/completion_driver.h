// The completion queue every stream call of the process reports on, and who
// reads it.
//
// gRPC's asynchronous API reports each finished operation of a call as an
// event on a completion queue, and whoever waits on the queue is also who
// reads the sockets. Every StreamCall of the process starts its operations on
// the one queue returned by queue(), each with a CompletionTag, and an event
// is handled (its tag's complete(ok) run) by the thread that took it off the
// queue.
//
// Who reads the queue. At most one thread at a time, the lead:
//  - a thread waiting on a call (wait_until() with may_lead) takes the lead
//    when nobody has it, and keeps it until its wait is over; meanwhile it
//    handles every event, its own and other calls'. What it waits for then
//    reaches it without a hand-off from another thread;
//  - a waiter that finds the lead taken sleeps on its call's condition
//    variable: the lead handles its events and wakes it. When the lead is
//    given up, it goes to the waiter that arrived last;
//  - a fallback thread, "stream-call-driver", takes the lead once nobody has
//    had it for kHandOverDelay, so events nobody waits for (a queued write
//    behind one in flight while the model runs, a dropped call's end, a
//    cancellation on a call nobody reads) are handled within that time. It
//    gives the lead up as soon as a waiter asks for it.
// Why one thread at a time: when several threads wait on gRPC's queues, gRPC
// passes the reading of the sockets from one to the next on every event, and
// each event then wakes a thread that did not read it. Why the waiter reads:
// a work loop that waits for its response and reads it itself costs no
// thread switch, where a reader thread costs two.
//
// Handlers must not block: they record what happened under their call's own
// mutex, may start the call's next operation (an operation never completes
// inline: its event always comes through the queue) and wake the call's
// waiters. A handler never waits and never calls wait_until().
//
// Lifetime: the queue and the fallback thread are created on first use and
// live for the process; they are never shut down, since a call may still
// finish after everything that used it is gone. A tag must stay valid until
// its event was handled; an object that owns tags keeps itself alive while
// any of them is pending.
//
// Thread safety: every member may be called from any thread. Locking order:
// a call's mutex before the driver's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>

#include "quelvora/utils/tsan.h"

namespace quelvora::client {

// What an operation started on the driver's queue names as its tag.
class CompletionTag {
 public:
  // What to give gRPC as the tag of an operation being started: ThreadSanitizer
  // learns that what the starting thread did happens before the handler
  // (gRPC, which hands the tag over, is not instrumented). Call it just
  // before the operation starts.
  void* handed_over() {
    quelvora::utils::tsan_release(this);
    return this;
  }

  // Runs on the thread that took the event off the queue; `ok` is gRPC's
  // verdict on the operation (false: the call is over, it did not happen).
  virtual void complete(bool ok) = 0;

 protected:
  ~CompletionTag() = default;
};

class CompletionDriver {
 public:
  using Clock = std::chrono::steady_clock;

  // How long the queue may go unread before the fallback thread reads it.
  static constexpr std::chrono::milliseconds kHandOverDelay{2};

  // The process's driver, started on first use.
  static CompletionDriver& instance();

  grpc::CompletionQueue* queue() { return &queue_; }

  // Waits until `ready()` holds or `deadline` passes (Clock::time_point::max()
  // for no limit); returns ready(). `lock` holds the mutex that guards what
  // ready() reads, and `cv` (waited on with that mutex) is notified whenever
  // ready() may have become true. With `may_lead`, the thread reads the
  // queue's events itself while it has the lead (see above); without it, it
  // only sleeps on `cv`. Returns with `lock` held. Never call it from a
  // handler.
  template <class Pred>
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  Clock::time_point deadline, bool may_lead, Pred ready);

  // Handles the events that are ready now, without waiting, unless another
  // thread reads the queue (it handles them) or the queue was read less than
  // kFresh ago. For a caller that looks at a call's state without waiting (is
  // it over?) while nobody may have read the queue for up to kHandOverDelay.
  // No lock held; never from a handler.
  void poll_ready();
  static constexpr std::chrono::microseconds kFresh{100};

 private:
  // A thread in wait_until() with may_lead.
  struct Waiter {
    std::mutex* mu;                // its call's mutex
    std::condition_variable* cv;   // what it sleeps on, with *mu
    bool granted = false;          // guarded by *mu: the lead was handed to it
    bool candidate = false;        // guarded by mu_: in candidates_
  };

  class Kick final : public CompletionTag {
   public:
    explicit Kick(CompletionDriver* driver) : driver_(driver) {}
    void complete(bool ok) override;

   private:
    CompletionDriver* const driver_;
  };

  CompletionDriver();

  // REQUIRES *w.mu. True when `w` has the lead now; otherwise `w` waits as a
  // candidate (and the fallback thread is asked to give the lead up).
  bool try_lead(Waiter& w);
  // Reads one event (or none by `deadline`) and handles it. REQUIRES the
  // lead; no lock held.
  void poll_once(Clock::time_point deadline);
  // REQUIRES *w.mu (held by `lock`). Leaves the candidates, and gives the
  // lead up when `w` has it (or was just handed it).
  void leave(Waiter& w, bool leading, std::unique_lock<std::mutex>& lock);
  // Hands the lead to the last candidate, or to nobody. No lock held.
  // `brief`: the lead was held only by poll_ready(); the time since the
  // queue was last read keeps running for the fallback thread.
  void release(bool brief = false);
  // Hands the lead to `w`, chosen under mu_. No lock held.
  // With mu_ held: makes the newest candidate the lead and returns it (it
  // still has to be granted), or returns nullptr when nobody waits to lead.
  Waiter* lead_to_newest_candidate();
  static void grant(Waiter* w);
  // The fallback thread.
  void run();
  void lead_as_fallback();
  static void handle(void* tag, bool ok);

  grpc::CompletionQueue queue_;

  std::mutex mu_;
  Waiter fallback_{nullptr, nullptr};    // stands for the fallback thread in leader_
  Waiter polling_{nullptr, nullptr};     // stands for poll_ready() in leader_
  Waiter* leader_ = nullptr;             // guarded by mu_; nullptr: nobody reads
  std::vector<Waiter*> candidates_;      // guarded by mu_; in arrival order
  Clock::time_point released_at_{};      // guarded by mu_: when the lead was last given up
  Clock::time_point read_at_{};          // guarded by mu_: ... or poll_ready() last read
  unsigned long long releases_ = 0;      // guarded by mu_
  Clock::time_point fallback_wakes_at_;  // guarded by mu_
  std::condition_variable fallback_cv_;
  grpc::Alarm kick_alarm_;               // ends the fallback thread's read
  Kick kick_{this};
  bool kick_pending_ = false;            // guarded by mu_
};

template <class Pred>
bool CompletionDriver::wait_until(std::unique_lock<std::mutex>& lock,
                                  std::condition_variable& cv, Clock::time_point deadline,
                                  bool may_lead, Pred ready) {
  const bool unbounded = deadline == Clock::time_point::max();
  if (!may_lead) {
    if (unbounded) {
      cv.wait(lock, ready);
      return true;
    }
    return cv.wait_until(lock, deadline, ready);
  }
  Waiter self{lock.mutex(), &cv};
  bool tried = false;
  bool leading = false;
  while (!ready() && (unbounded || Clock::now() < deadline)) {
    if (!leading) {
      tried = true;
      leading = try_lead(self);
    }
    if (leading) {
      lock.unlock();
      poll_once(deadline);
      lock.lock();
    } else if (unbounded) {
      cv.wait(lock);
    } else {
      cv.wait_until(lock, deadline);
    }
  }
  if (tried) leave(self, leading, lock);
  return ready();
}

}  // namespace quelvora::client
