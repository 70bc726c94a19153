#include "quelvora_protocol/multi_acquire_semaphore.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace quelvora_protocol {
namespace {

using namespace std::chrono_literals;

using quelvora::testing::eventually;

// Runs acquire(n) on its own thread and records the order of grants.
class Acquirer {
 public:
  Acquirer(MultiAcquireSemaphore& sem, long long n, std::vector<long long>& order,
           std::mutex& order_mu)
      : thread_([&sem, &order, &order_mu, n, this] {
          sem.acquire(n);
          std::lock_guard<std::mutex> lock(order_mu);
          order.push_back(n);
          done_ = true;
        }) {}
  ~Acquirer() { thread_.join(); }
  bool done() const { return done_; }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(MultiAcquireSemaphoreTest, HeadOfLineBlocksSmallerLaterWaiters) {
  MultiAcquireSemaphore sem(4);
  std::vector<long long> order;
  std::mutex mu;
  sem.acquire(3);  // 1 left
  {
    Acquirer second(sem, 3, order, mu);
    ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
    Acquirer third(sem, 1, order, mu);  // would fit, but the queue is not empty
    ASSERT_TRUE(eventually([&] { return sem.waiting() == 2; }));
    sem.release(0);
    EXPECT_EQ(sem.waiting(), 2u);
    sem.release(3);  // 4 free: grants the second (1 left), then the third (0 left)
    ASSERT_TRUE(eventually([&] { return second.done() && third.done(); }));
  }
  // Both were granted by that one release (in whatever order they resumed),
  // leaving nothing free.
  EXPECT_EQ(order.size(), 2u);
  std::vector<long long> later;
  {
    Acquirer extra(sem, 1, later, mu);
    ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
    sem.release(1);
  }
  EXPECT_EQ(later.size(), 1u);
}

TEST(MultiAcquireSemaphoreTest, PartialReleaseDoesNotLetSmallWaiterOvertake) {
  MultiAcquireSemaphore sem(4);
  std::vector<long long> order;
  std::mutex mu;
  sem.acquire(4);
  {
    Acquirer big(sem, 3, order, mu);
    ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
    Acquirer small(sem, 1, order, mu);
    ASSERT_TRUE(eventually([&] { return sem.waiting() == 2; }));
    sem.release(2);  // 2 free, head needs 3: nobody is granted
    EXPECT_EQ(sem.waiting(), 2u);
    EXPECT_FALSE(small.done());
    sem.release(2);  // 4 free: 3 then 1
    ASSERT_TRUE(eventually([&] { return big.done() && small.done(); }));
  }
  // Every permit was handed out: a further acquire(1) must wait.
  std::vector<long long> later;
  {
    Acquirer extra(sem, 1, later, mu);
    ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
    sem.release(1);
  }
  EXPECT_EQ(later.size(), 1u);
}

TEST(MultiAcquireSemaphoreTest, ZeroPermitsQueueBehindEarlierWaiters) {
  MultiAcquireSemaphore sem(1);
  sem.acquire(0);  // nobody waits: at once
  std::vector<long long> order;
  std::mutex mu;
  sem.acquire(1);
  {
    Acquirer one(sem, 1, order, mu);
    ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
    Acquirer zero(sem, 0, order, mu);
    ASSERT_TRUE(eventually([&] { return sem.waiting() == 2; }));
    sem.release(1);  // grants the head, and the zero behind it in the same release
    ASSERT_TRUE(eventually([&] { return one.done() && zero.done(); }));
  }
}

TEST(MultiAcquireSemaphoreTest, ManyThreadsNeverExceedThePermits) {
  constexpr long long kPermits = 5;
  MultiAcquireSemaphore sem(kPermits);
  std::atomic<long long> in_use{0};
  std::atomic<long long> peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        long long n = 1 + (t + i) % kPermits;
        sem.acquire(n);
        long long now = in_use.fetch_add(n) + n;
        long long p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        in_use.fetch_sub(n);
        sem.release(n);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(peak.load(), kPermits);
  EXPECT_EQ(sem.waiting(), 0u);
  sem.acquire(kPermits);  // every permit came back
}

}  // namespace
}  // namespace quelvora_protocol
