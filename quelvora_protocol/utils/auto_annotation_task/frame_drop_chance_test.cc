/*
 * Checks FrameDropChanceController against a real upload pool whose pending count each test sets
 * through HeldUploadPool, and against a clock the test moves by hand, so the test decides every
 * adjustment and wall time plays no part. Each case builds the pool, then the controller on the
 * pool's executor, then sets the waiting uploads and advances the clock before it calls adjust().
 */
#include "quelvora_protocol/utils/auto_annotation_task/frame_drop_chance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "quelvora_protocol/utils/auto_annotation_task/held_upload_pool_test.h"
#include "quelvora_protocol/utils/errors.h"

namespace quelvora_protocol::utils::auto_annotation_task {
namespace {

using namespace std::chrono_literals;

// Starts one hour past the steady clock's epoch; the returned function reads `now` through `this`,
// so the ManualClock must outlive any controller given it.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  FrameDropChanceController::MonotonicClock fn() {
    return [this] { return now; };
  }
};

TEST(FrameDropChanceTest, CapacityErrors) {
  HeldUploadPool one(1);
  try {
    // Capacity 1 gives threshold 0.1 and remaining 0.9, below 1, so construction throws before any
    // adjustment.
    FrameDropChanceController c(one.pool, 5s);
    FAIL() << "capacity 1 accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "queue_remaining_capacity must be greater than or equal with 1");
  }

  // Capacity 2 is the smallest accepted: threshold 0.2, remaining 1.8. One
  // waiting upload gives error -0.8, and with kp = 0.4 / 1.8, ki = 0.095 / 1.8,
  // kd = 0.1 an output of -0.3.
  HeldUploadPool two(2);
  ManualClock clock;
  FrameDropChanceController c(two.pool, 5s, clock.fn());
  EXPECT_DOUBLE_EQ(c.queue_size_threshold, 0.2);
  two.set_pending(1);
  clock.now += 5s;
  const auto v = c.adjust();
  ASSERT_TRUE(v);
  EXPECT_NEAR(*v, 0.3, 1e-12);
}

TEST(FrameDropChanceTest, FullQueueRaisesTheChanceToItsCeiling) {
  HeldUploadPool held(500);
  ManualClock clock;
  FrameDropChanceController c(held.pool, 5s, clock.fn());
  EXPECT_EQ(c.queue_size_threshold, 50.0);
  held.set_pending(500);

  EXPECT_EQ(c.get(), 0.0);
  EXPECT_FALSE(c.adjust());  // the interval starts at construction
  clock.now += 4999ms;
  EXPECT_FALSE(c.adjust());
  EXPECT_EQ(c.get(), 0.0);
  clock.now += 1ms;  // exactly the interval
  // At 500 pending the error is 50 - 500 = -450; the first step sums -0.4 from kp (0.4 / 450),
  // -0.095 from ki (0.095 / 450) and -0.18 from kd (0.2 / 500), and negating -0.675 gives 0.675.
  ASSERT_EQ(c.adjust(), std::optional<double>(0.675));
  EXPECT_EQ(c.get(), 0.675);

  clock.now += 4s;  // each adjustment restarts the interval
  EXPECT_FALSE(c.adjust());
  clock.now += 1s;
  const auto second = c.adjust();
  ASSERT_TRUE(second);
  EXPECT_NEAR(*second, 0.58096, 1e-5);

  double previous = *second;
  for (int step = 3; step <= 20; ++step) {
    clock.now += 5s;
    const auto v = c.adjust();
    ASSERT_TRUE(v) << step;
    if (step < 7) {
      EXPECT_GT(*v, previous) << step;
      EXPECT_LT(*v, 0.9) << step;
    } else {
      EXPECT_EQ(*v, 0.9) << step;  // reached at the seventh, held from then on
    }
    previous = *v;
  }
}

TEST(FrameDropChanceTest, AShortQueueGivesZero) {
  const struct {
    long long pending;
    bool negative_zero;
  } cases[] = {
      {0, false},  // output 0.075, clamped to 0.0
      {50, true},  // output exactly 0.0: -0.0, equal to 0.0 all the same
  };
  for (const auto& c : cases) {
    HeldUploadPool held(500);
    ManualClock clock;
    FrameDropChanceController ctl(held.pool, 5s, clock.fn());
    held.set_pending(c.pending);
    clock.now += 5s;
    const auto v = ctl.adjust();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 0.0);
    // EXPECT_EQ cannot tell -0.0 from 0.0, so signbit checks which of the two the clamp returned.
    EXPECT_EQ(std::signbit(*v), c.negative_zero) << c.pending;
  }
}

}  // namespace
}  // namespace quelvora_protocol::utils::auto_annotation_task
