/*
 * Keeps a locked list of tracked children: track() adds one and returns a Tracking that removes it
 * when destroyed, while cancel() sets a one-way flag and kills each listed child. Killing and
 * removal share one lock, so a child is never killed after its Tracking's destructor returns.
 */
#include "quelvora_protocol/utils/child_canceller.h"

#include <algorithm>

#include "quelvora_protocol/utils/child_process.h"

namespace quelvora_protocol::utils {

ChildCanceller::Tracking::Tracking(Tracking&& other) noexcept
    : owner_(other.owner_), child_(other.child_) {
  // Makes the moved-from Tracking do nothing, so the child is removed only once.
  other.owner_ = nullptr;
}

ChildCanceller::Tracking::~Tracking() {
  if (owner_) owner_->untrack(child_);
}

ChildCanceller::Tracking ChildCanceller::track(ChildProcess& child) {
  std::lock_guard<std::mutex> lock(mu_);
  children_.push_back(&child);
  // Killed under the lock, like cancel() does: a child's kill() never
  // reaches back into this object.
  if (cancelled_) child.kill();
  return Tracking(this, &child);
}

void ChildCanceller::cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
  for (ChildProcess* child : children_) child->kill();
}

bool ChildCanceller::cancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

void ChildCanceller::untrack(ChildProcess* child) noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = std::find(children_.begin(), children_.end(), child);
  if (it != children_.end()) children_.erase(it);
}

}  // namespace quelvora_protocol::utils
