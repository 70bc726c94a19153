// ChildCanceller: lets one thread end the child processes that other threads
// are waiting for, such as a media probe that a stopping runner must not wait
// out.
//
// A waiting thread tracks its child for as long as it may wait for it;
// cancel() kills (ChildProcess::kill) every child tracked at that moment, and
// from then on kills a child the moment it is tracked. The waiting thread's
// own wait then ends with the child. Cancellation is one-way.
//
// Thread-safety: every member may be called from any thread. A Tracking must
// be destroyed before its child (declare it after the child); once it is
// destroyed, cancel() no longer touches that child.
#pragma once

#include <mutex>
#include <vector>

namespace quelvora_protocol::utils {

class ChildProcess;

class ChildCanceller {
 public:
  ChildCanceller() = default;
  ChildCanceller(const ChildCanceller&) = delete;
  ChildCanceller& operator=(const ChildCanceller&) = delete;

  // Keeps a child within cancel()'s reach while it lives.
  class Tracking {
   public:
    Tracking(Tracking&& other) noexcept;
    Tracking& operator=(Tracking&&) = delete;
    ~Tracking();

   private:
    friend class ChildCanceller;
    Tracking(ChildCanceller* owner, ChildProcess* child) : owner_(owner), child_(child) {}
    ChildCanceller* owner_;
    ChildProcess* child_;
  };

  // Tracks `child`; kills it at once when cancel() was called already.
  [[nodiscard]] Tracking track(ChildProcess& child);
  // Kills every tracked child, and every child tracked from now on.
  void cancel();
  bool cancelled() const;

 private:
  void untrack(ChildProcess* child) noexcept;

  mutable std::mutex mu_;
  bool cancelled_ = false;               // guarded by mu_
  std::vector<ChildProcess*> children_;  // guarded by mu_
};

}  // namespace quelvora_protocol::utils
