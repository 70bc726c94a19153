#include "quelvora/client/completion_driver.h"

#include <algorithm>
#include <exception>

#include <grpc/support/time.h>

#include "quelvora/utils/logging.h"
#include "quelvora/utils/threads.h"

namespace quelvora::client {

namespace {

// While a waiter keeps the lead, the fallback thread looks at most this
// rarely whether it was given up (a release wakes it sooner when needed).
constexpr std::chrono::seconds kLongestLook{1};

gpr_timespec to_gpr(CompletionDriver::Clock::time_point deadline) {
  if (deadline == CompletionDriver::Clock::time_point::max()) {
    return gpr_inf_future(GPR_CLOCK_MONOTONIC);
  }
  const auto left = std::max(deadline - CompletionDriver::Clock::now(),
                             CompletionDriver::Clock::duration::zero());
  return gpr_time_add(
      gpr_now(GPR_CLOCK_MONOTONIC),
      gpr_time_from_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count(),
                          GPR_TIMESPAN));
}

}  // namespace

CompletionDriver& CompletionDriver::instance() {
  // Leaked: the fallback thread uses the queue until the process ends.
  static CompletionDriver* driver = new CompletionDriver();
  return *driver;
}

CompletionDriver::CompletionDriver() : fallback_wakes_at_(Clock::time_point::max()) {
  quelvora::utils::NamedThread("stream-call-driver", [this] { run(); }).detach();
}

void CompletionDriver::handle(void* tag, bool ok) {
  quelvora::utils::tsan_acquire(tag);  // the other half of handed_over()
  try {
    static_cast<CompletionTag*>(tag)->complete(ok);
  } catch (const std::exception& e) {
    // Handlers only record state; what can land here is an allocation
    // failure. Reading must go on: every call depends on it.
    quelvora::utils::logging::logger().error("Stream call event handler failed: %s", e.what());
  }
}

void CompletionDriver::Kick::complete(bool /*ok*/) {
  std::lock_guard<std::mutex> lock(driver_->mu_);
  driver_->kick_pending_ = false;
}

bool CompletionDriver::try_lead(Waiter& w) {
  if (w.granted) {
    w.granted = false;
    return true;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (leader_ == nullptr) {
    leader_ = &w;
    return true;
  }
  if (leader_ == &w) return false;  // handed to it: grant() is on its way
  if (!w.candidate) {
    w.candidate = true;
    candidates_.push_back(&w);
  }
  if (leader_ == &fallback_ && !kick_pending_) {
    // The fallback thread reads only while nobody waits: end its read.
    kick_pending_ = true;
    kick_alarm_.Set(&queue_, gpr_inf_past(GPR_CLOCK_MONOTONIC), kick_.handed_over());
  }
  return false;
}

void CompletionDriver::poll_once(Clock::time_point deadline) {
  void* tag = nullptr;
  bool ok = false;
  if (queue_.AsyncNext(&tag, &ok, to_gpr(deadline)) == grpc::CompletionQueue::GOT_EVENT) {
    handle(tag, ok);
  }
}

void CompletionDriver::leave(Waiter& w, bool leading, std::unique_lock<std::mutex>& lock) {
  bool handed = false;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (w.candidate) {
      w.candidate = false;
      candidates_.erase(std::find(candidates_.begin(), candidates_.end(), &w));
    } else if (!leading && leader_ == &w) {
      handed = true;
    }
  }
  if (handed) {
    // The lead is on its way to `w`, which lives on this stack: take it
    // before leaving, then pass it on.
    w.cv->wait(lock, [&] { return w.granted; });
    w.granted = false;
    leading = true;
  }
  if (!leading) return;
  lock.unlock();
  release();
  lock.lock();
}

void CompletionDriver::poll_ready() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (leader_ != nullptr || Clock::now() - read_at_ < kFresh) return;
    leader_ = &polling_;
  }
  // What is ready: a bounded number, so a flood of events cannot hold the
  // caller (the fallback thread reads the rest).
  for (int i = 0; i < 64; ++i) {
    void* tag = nullptr;
    bool ok = false;
    if (queue_.AsyncNext(&tag, &ok, gpr_inf_past(GPR_CLOCK_MONOTONIC)) !=
        grpc::CompletionQueue::GOT_EVENT) {
      break;
    }
    handle(tag, ok);
  }
  release(/*brief=*/true);
}

void CompletionDriver::release(bool brief) {
  Waiter* next = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    next = lead_to_newest_candidate();
    if (!next) {
      leader_ = nullptr;
      read_at_ = Clock::now();
      if (!brief) {
        released_at_ = read_at_;
        ++releases_;
        // The fallback thread sleeps past the time it should take over.
        if (fallback_wakes_at_ > released_at_ + kHandOverDelay) fallback_cv_.notify_one();
      }
    }
  }
  if (next) grant(next);
}

CompletionDriver::Waiter* CompletionDriver::lead_to_newest_candidate() {
  if (candidates_.empty()) return nullptr;
  Waiter* next = candidates_.back();
  candidates_.pop_back();
  next->candidate = false;
  leader_ = next;
  return next;
}

void CompletionDriver::grant(Waiter* w) {
  std::lock_guard<std::mutex> lock(*w->mu);
  w->granted = true;
  w->cv->notify_all();
}

void CompletionDriver::run() {
  std::unique_lock<std::mutex> lock(mu_);
  Clock::duration look = kHandOverDelay;
  unsigned long long seen = releases_;
  for (;;) {
    // A release since the last look: the lead may be free again at any
    // moment (a state query may hold it only briefly, and its release wakes
    // nobody), so look again soon.
    if (releases_ != seen) {
      seen = releases_;
      look = kHandOverDelay;
    }
    if (leader_ != nullptr) {
      // While releases come often, look every kHandOverDelay (no release
      // needs to wake this thread then); while one waiter keeps the lead,
      // less and less often.
      fallback_wakes_at_ = Clock::now() + look;
      fallback_cv_.wait_until(lock, fallback_wakes_at_);
      if (releases_ == seen) look = std::min<Clock::duration>(look * 2, kLongestLook);
      continue;
    }
    const Clock::time_point due = released_at_ + kHandOverDelay;
    if (Clock::now() < due) {
      fallback_wakes_at_ = due;
      fallback_cv_.wait_until(lock, due);
      continue;
    }
    // Nobody has read the queue for a while: read it until a waiter asks.
    leader_ = &fallback_;
    fallback_wakes_at_ = Clock::time_point::max();
    lock.unlock();
    lead_as_fallback();
    lock.lock();
    look = kHandOverDelay;
  }
}

void CompletionDriver::lead_as_fallback() {
  for (;;) {
    void* tag = nullptr;
    bool ok = false;
    if (!queue_.Next(&tag, &ok)) return;  // never shut down
    handle(tag, ok);
    Waiter* next = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      next = lead_to_newest_candidate();
    }
    if (next) {
      grant(next);
      return;
    }
  }
}

}  // namespace quelvora::client
