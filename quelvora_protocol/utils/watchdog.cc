#include "quelvora_protocol/utils/watchdog.h"

#include <atomic>

#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/event.h"

namespace quelvora_protocol::utils {

struct Watchdog::State {
  State(std::chrono::duration<double> i, std::function<void()> f, std::function<void()> hook)
      : interval(i), function(std::move(f)), after_time_out(std::move(hook)) {}

  const std::chrono::duration<double> interval;
  const std::function<void()> function;
  const std::function<void()> after_time_out;
  Event _event;
  // Written by stop() before it sets the event, read by the thread after a
  // wait: atomic, so the write is seen.
  std::atomic<bool> _stopped{false};
};

namespace {

// The watchdog whose thread the calling thread is, if any.
thread_local const Watchdog::State* t_running_watchdog = nullptr;

std::chrono::duration<double> checked_interval(std::chrono::duration<double> interval) {
  if (!(interval.count() > 0)) throw ValueError("interval must be greater than 0");
  return interval;
}

std::function<void()> checked_function(std::function<void()> function) {
  if (!function) throw ValueError("function must be a callable");
  return function;
}

void _run(const std::shared_ptr<Watchdog::State>& s) {
  t_running_watchdog = s.get();
  for (;;) {
    if (s->_event.wait_for(s->interval)) {
      if (s->_stopped) return;
      s->_event.clear();
      // A stop that set the event between the wake-up and the clear above
      // would be erased by the clear: look at the flag once more.
      if (s->_stopped) return;
      continue;
    }
    // The interval has run out: the call is due, even when a stop lands
    // from here on (it cannot be told from one landing during the call).
    if (s->after_time_out) s->after_time_out();
    s->function();
    return;
  }
}

}  // namespace

// The interval is tested before the function, so with both bad the
// interval's message is the one given.
Watchdog::Watchdog(std::chrono::duration<double> interval_, std::function<void()> function_,
                   std::function<void()> after_time_out)
    : interval(checked_interval(interval_)),
      state_(std::make_shared<State>(interval, checked_function(std::move(function_)),
                                     std::move(after_time_out))) {}

Watchdog::~Watchdog() {
  state_->_stopped = true;
  state_->_event.set();
  std::lock_guard<std::mutex> lock(thread_mu_);
  _thread.detach();
}

const std::function<void()>& Watchdog::function() const noexcept { return state_->function; }

void Watchdog::start() {
  std::lock_guard<std::mutex> lock(thread_mu_);
  if (started_) throw RuntimeError("threads can only be started once");
  started_ = true;
  _thread = NamedThread("", [state = state_] { _run(state); });
}

void Watchdog::reset() { state_->_event.set(); }

void Watchdog::stop(bool wait) {
  state_->_stopped = true;
  state_->_event.set();
  if (!wait || t_running_watchdog == state_.get()) return;
  // Concurrent waiting stops queue here; the first joins, the others find
  // the thread already joined.
  std::lock_guard<std::mutex> lock(thread_mu_);
  _thread.join();
}

bool Watchdog::try_join() {
  // A waiting stop that holds the lock is joining the thread already.
  std::unique_lock<std::mutex> lock(thread_mu_, std::try_to_lock);
  return lock.owns_lock() && _thread.try_join();
}

}  // namespace quelvora_protocol::utils
