// Watchdog: calls a function once when it has not been reset for a whole
// interval. One-shot: once it has fired or been stopped it never runs again.
//
// start() starts the watchdog thread (a background thread with no name of its
// own). The thread waits on an event for `interval`:
//  - reset() sets the event; the thread clears it and waits a full interval
//    again. Resets that arrive before the thread handled the previous one
//    merge into one; a reset before start() changes nothing.
//  - stop(wait) marks the watchdog stopped and sets the event; the thread
//    ends without calling the function. A stop is never lost, also when it
//    lands while the thread handles a reset.
//  - an interval that passes with neither makes the thread call `function`
//    once and end. Once the wait has run out the call is due: a stop that
//    lands after that, even before the call has begun, does not cancel it
//    (stop(true) then returns after the call). Later resets change nothing.
// What `function` throws ends the watchdog thread and is written to stderr
// ("Exception in thread ..."); it reaches nobody else and the process goes on.
//
// Errors: the constructor throws ValueError("interval must be greater than
// 0") for an interval <= 0, then ValueError("function must be a callable")
// for an empty function. A second start() throws RuntimeError.
//
// Thread-safety: reset(), stop() and try_join() may be called from any thread, any number
// of times, concurrently. start() is called once, by the owner.
// stop(wait = true) returns once the watchdog thread has ended (at once when
// it was never started); called on the watchdog thread itself (from
// `function`, which may stop its own watchdog) it does not wait.
//
// Lifetime: the thread owns the state it uses (the event, the flag and the
// function), so the Watchdog may be destroyed at any time, even by
// `function` on the watchdog thread; destruction counts as a stop without
// waiting. The thread does not hold up the process's exit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "quelvora_protocol/utils/threads.h"

namespace quelvora_protocol::utils {

class Watchdog {
 public:
  // `after_time_out` is a test seam: called on the watchdog thread when its
  // wait has run out, just before `function`. Empty in production.
  Watchdog(std::chrono::duration<double> interval, std::function<void()> function,
           std::function<void()> after_time_out = {});
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void start();
  void reset();
  // `wait` has no default: the caller always says whether to wait.
  void stop(bool wait);
  // Joins the watchdog thread if it has ended, without ever waiting for it
  // (a stop without waiting leaves it unjoined, and an ended thread that
  // nobody joins keeps its stack). True when no thread is held any more.
  bool try_join();

  const std::chrono::duration<double> interval;
  const std::function<void()>& function() const noexcept;

  struct State;

 private:
  const std::shared_ptr<State> state_;
  std::mutex thread_mu_;  // guards _thread (start, joins, destruction)
  NamedThread _thread;
  bool started_ = false;  // guarded by thread_mu_
};

}  // namespace quelvora_protocol::utils
