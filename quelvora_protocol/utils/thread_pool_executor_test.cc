#include "quelvora_protocol/utils/thread_pool_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/event.h"
#include "quelvora_protocol/utils/threads.h"

namespace quelvora_protocol::utils {
namespace {

using namespace std::chrono_literals;

// Generous: only reached when something is broken.
constexpr auto kLong = 30s;

template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// A worker blocked in a task until release(): keeps later tasks queued.
struct Blocker {
  Event started;
  Event gate;
  void operator()() {
    started.set();
    gate.wait();
  }
};

TEST(ThreadPoolExecutorTest, RejectsNonPositiveWorkerCount) {
  EXPECT_EQ(error_text([] { ThreadPoolExecutor pool(0); }), "max_workers must be greater than 0");
  EXPECT_THROW(ThreadPoolExecutor(-3), ValueError);
}

TEST(ThreadPoolExecutorTest, CancelSucceedsOnlyBeforeStart) {
  ThreadPoolExecutor pool(1);
  Blocker blocker;
  auto running = pool.submit([&] { blocker(); });
  std::atomic<bool> queued_ran{false};
  auto queued = pool.submit([&] { queued_ran = true; });
  ASSERT_TRUE(blocker.started.wait_for(kLong));

  EXPECT_TRUE(running.running());
  EXPECT_FALSE(running.cancel());
  EXPECT_TRUE(queued.cancel());
  EXPECT_TRUE(queued.cancel());  // already cancelled still answers true
  EXPECT_TRUE(queued.cancelled());
  EXPECT_TRUE(queued.done());
  EXPECT_THROW(queued.result(), CancelledError);
  EXPECT_THROW(queued.exception(), CancelledError);

  blocker.gate.set();
  running.result_for(kLong);
  EXPECT_FALSE(running.cancel());  // finished
  EXPECT_FALSE(running.cancelled());
  pool.shutdown();
  EXPECT_FALSE(queued_ran);
}

TEST(ThreadPoolExecutorTest, SubmitAfterShutdownOrDuringExitIsRefused) {
  ThreadPoolExecutor pool(2);
  EXPECT_FALSE(pool.is_shutdown());
  pool.shutdown();
  pool.shutdown(false, true);  // idempotent
  EXPECT_TRUE(pool.is_shutdown());
  EXPECT_EQ(error_text([&] { pool.submit([] {}); }),
            "cannot schedule new futures after shutdown");
  EXPECT_THROW(pool.submit([] {}), RuntimeError);

  ThreadPoolExecutor live(1);
  set_process_exiting();
  const std::string text = error_text([&] { live.submit([] {}); });
  set_process_exiting(false);
  EXPECT_EQ(text, "cannot schedule new futures after interpreter shutdown");
  EXPECT_EQ(live.submit([] { return 5; }).result_for(kLong), 5);
}

TEST(ThreadPoolExecutorTest, ShutdownWithoutWaitLetsQueuedWorkFinish) {
  auto pool = std::make_unique<ThreadPoolExecutor>(1);
  Blocker blocker;
  pool->submit([&] { blocker(); });
  ASSERT_TRUE(blocker.started.wait_for(kLong));
  auto order = std::make_shared<std::vector<int>>();
  std::vector<Future<void>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(pool->submit([order, i] { order->push_back(i); }));

  pool->shutdown(/*wait=*/false);  // returns although a task is blocked
  pool.reset();                    // and the pool object may go away
  blocker.gate.set();
  for (auto& f : queued) f.result_for(kLong);
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2}));
}

TEST(ThreadPoolExecutorTest, ShutdownCancelFuturesCancelsOnlyQueuedWork) {
  ThreadPoolExecutor pool(1);
  Blocker blocker;
  auto running = pool.submit([&] {
    blocker();
    return 1;
  });
  ASSERT_TRUE(blocker.started.wait_for(kLong));
  std::atomic<int> ran{0};
  std::atomic<int> callbacks{0};
  std::vector<Future<void>> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(pool.submit([&] { ++ran; }));
    queued.back().add_done_callback([&](const Future<void>& f) {
      EXPECT_TRUE(f.cancelled());
      ++callbacks;
    });
  }
  pool.shutdown(/*wait=*/false, /*cancel_futures=*/true);
  for (auto& f : queued) EXPECT_TRUE(f.cancelled());
  EXPECT_EQ(callbacks, 3);  // run by shutdown, on this thread
  blocker.gate.set();
  EXPECT_EQ(running.result_for(kLong), 1);
  pool.shutdown();
  EXPECT_EQ(ran, 0);
}

TEST(ThreadPoolExecutorTest, ShutdownOrDestructionFromOwnWorkerDoesNotDeadlock) {
  ThreadPoolExecutor pool(2);
  Blocker other;
  auto other_done = pool.submit([&] { other(); });
  ASSERT_TRUE(other.started.wait_for(kLong));
  auto self = pool.submit([&] {
    other.gate.set();
    pool.shutdown(/*wait=*/true);  // waits for the other worker, not for itself
    return other_done.done();
  });
  EXPECT_TRUE(self.result_for(kLong));
  pool.shutdown();

  // Two workers shutting their pool down with waiting at once wait neither
  // for each other; a shutdown from outside then waits for both.
  ThreadPoolExecutor both(2);
  Event first_in, second_in;
  auto shut = [&](Event& mine, Event& other) {
    mine.set();
    other.wait();
    both.shutdown(/*wait=*/true);
    return true;
  };
  auto first = both.submit([&] { return shut(first_in, second_in); });
  auto second = both.submit([&] { return shut(second_in, first_in); });
  EXPECT_TRUE(first.result_for(kLong));
  EXPECT_TRUE(second.result_for(kLong));
  both.shutdown();
  EXPECT_TRUE(both.try_join());  // every thread was joined or detached

  auto owned = std::make_unique<ThreadPoolExecutor>(1);
  auto destroyed = owned->submit([&] {
    owned.reset();
    return 7;
  });
  EXPECT_EQ(destroyed.result_for(kLong), 7);
}

TEST(ThreadPoolExecutorTest, ResultsAndExceptionsPropagate) {
  ThreadPoolExecutor pool(2);
  auto sum = pool.submit([](int a, int b) { return a + b; }, 2, 3);
  EXPECT_EQ(sum.result_for(kLong), 5);
  EXPECT_EQ(sum.exception(), nullptr);

  auto failing = pool.submit([]() -> int { throw ValueError("bad input"); });
  EXPECT_EQ(error_text([&] { failing.result(); }), "bad input");
  EXPECT_THROW(failing.result(), ValueError);  // again: the error stays in the future
  EXPECT_NE(failing.exception(), nullptr);

  Blocker blocker;
  auto slow = pool.submit([&] { blocker(); });
  EXPECT_FALSE(slow.wait_for(1ms));
  EXPECT_THROW(slow.result_for(1ms), TimeoutError);
  blocker.gate.set();
  EXPECT_TRUE(slow.wait_for(kLong));

  auto move_only = pool.submit([p = std::make_unique<int>(4)] { return *p; });
  EXPECT_EQ(move_only.result_for(kLong), 4);
  pool.shutdown();
}

TEST(ThreadPoolExecutorTest, DoneCallbacksRunOnce) {
  ThreadPoolExecutor pool(1);
  Blocker blocker;
  auto f = pool.submit([&] {
    blocker();
    return 3;
  });
  std::atomic<int> before{0};
  f.add_done_callback([&](const Future<int>& done) {
    EXPECT_EQ(done.result(), 3);
    ++before;
  });
  f.add_done_callback([](const Future<int>&) { throw RuntimeError("callback failed"); });
  blocker.gate.set();
  EXPECT_EQ(f.result_for(kLong), 3);
  // The throwing callback did not kill the worker.
  EXPECT_EQ(pool.submit([] { return 4; }).result_for(kLong), 4);
  EXPECT_EQ(before, 1);

  int after = 0;
  std::thread::id ran_on;
  f.add_done_callback([&](const Future<int>&) {
    ++after;
    ran_on = std::this_thread::get_id();
  });
  EXPECT_EQ(after, 1);  // at once, on this thread
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  pool.shutdown();
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 1);
}

TEST(ThreadPoolExecutorTest, WorkersStartLazilyUpToMaxAndCarryNames) {
  ThreadPoolExecutor pool(3, "uploads");
  EXPECT_EQ(pool.num_threads(), 0);
  EXPECT_EQ(pool.submit(current_thread_name).result_for(kLong), "uploads_0");
  EXPECT_EQ(pool.num_threads(), 1);

  std::vector<std::unique_ptr<Blocker>> blockers;
  std::vector<Future<void>> busy;
  for (int i = 0; i < 5; ++i) {
    blockers.push_back(std::make_unique<Blocker>());
    busy.push_back(pool.submit([b = blockers.back().get()] { (*b)(); }));
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(blockers[static_cast<std::size_t>(i)]->started.wait_for(kLong));
  EXPECT_EQ(pool.num_threads(), 3);
  EXPECT_EQ(count_threads_with_prefix("uploads_"), 3u);
  for (auto& b : blockers) b->gate.set();
  pool.shutdown();
  EXPECT_EQ(count_threads_with_prefix("uploads_"), 0u);

  ThreadPoolExecutor unnamed(1);
  const std::string name = unnamed.submit(current_thread_name).result_for(kLong);
  // "ThreadPoolExecutor-<N>_0" with a pool number N.
  const std::string prefix = "ThreadPoolExecutor-";
  ASSERT_GT(name.size(), prefix.size() + 2) << name;
  EXPECT_EQ(name.substr(0, prefix.size()), prefix);
  EXPECT_EQ(name.substr(name.size() - 2), "_0");
  const std::string number = name.substr(prefix.size(), name.size() - prefix.size() - 2);
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << name;
  unnamed.shutdown();
}

}  // namespace
}  // namespace quelvora_protocol::utils
