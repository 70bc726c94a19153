// Test helper: a real upload pool whose pending count a test sets.
//
// One worker is held inside a gated entry, so every later submission stays
// pending until release(). Test-only; not part of the library.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "quelvora_protocol/utils/event.h"
#include "quelvora_protocol/utils/thread_pool_executor_limited_deque.h"
#include "testing/test_support.h"

namespace quelvora_protocol::utils::auto_annotation_task {

class HeldUploadPool {
 public:
  explicit HeldUploadPool(long long capacity)
      : pool(std::make_shared<ThreadPoolExecutorLimitedDeque>(
            ThreadPoolExecutorLimitedDeque::Options{.max_workers = 1,
                                                    .max_queue_size = capacity})),
        gate_(std::make_shared<Event>()) {
    pool->submit_call([gate = gate_] { gate->wait(); });
    // The gated entry has left the queue once the worker holds it.
    EXPECT_TRUE(quelvora::testing::eventually([&] { return pool->get_pending_queue_size() == 0; }));
  }
  ~HeldUploadPool() {
    gate_->set();
    pool->shutdown(/*wait=*/true, /*cancel_futures=*/true);
  }
  HeldUploadPool(const HeldUploadPool&) = delete;
  HeldUploadPool& operator=(const HeldUploadPool&) = delete;

  // Adds pending entries until `n` wait (never removes any).
  void set_pending(long long n) {
    while (pool->get_pending_queue_size() < n) pool->submit_call([] {});
  }

  const std::shared_ptr<ThreadPoolExecutorLimitedDeque> pool;

 private:
  std::shared_ptr<Event> gate_;
};

}  // namespace quelvora_protocol::utils::auto_annotation_task
