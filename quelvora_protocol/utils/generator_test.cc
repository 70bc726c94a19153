/*
 * Tests the lifetime guarantees of Generator with a Probe that counts body starts and Guard
 * destructions. Shared_ptr use counts show when the coroutine frame, which holds a copy of the
 * parameter, is destroyed. The cases cover ordered values, lazy start, abandonment by move and by
 * close, body exceptions, lvalue copies, the adapters and move-only values.
 */
#include "quelvora_protocol/utils/generator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quelvora_protocol/utils/errors.h"

namespace quelvora_protocol::utils {
namespace {

// Counts how often the body started and how often its RAII local died.
struct Probe {
  int entered = 0;
  int released = 0;
};

struct Guard {
  Probe* probe;
  ~Guard() { ++probe->released; }
};

// probe is taken by value, so the frame holds its own shared_ptr; a use count of 1 afterwards
// proves the frame is gone.
Generator<int> guarded_count(std::shared_ptr<Probe> probe, int n) {
  ++probe->entered;
  Guard guard{probe.get()};
  for (int i = 1; i <= n; ++i) co_yield i;
}

Generator<int> yield_then_throw(std::shared_ptr<Probe> probe) {
  Guard guard{probe.get()};
  co_yield 1;
  throw ValueError("body failed");
}

TEST(GeneratorTest, ValuesInOrderAndTheEndRepeats) {
  auto probe = std::make_shared<Probe>();
  auto gen = guarded_count(probe, 3);
  EXPECT_TRUE(gen);
  EXPECT_EQ(gen.next(), 1);
  EXPECT_EQ(gen.next(), 2);
  EXPECT_EQ(gen.next(), 3);
  EXPECT_EQ(gen.next(), std::nullopt);
  EXPECT_EQ(gen.next(), std::nullopt);
  EXPECT_FALSE(gen);
  EXPECT_EQ(probe->released, 1);
  // The frame, and the parameter copied into it, is gone once the body ends.
  EXPECT_EQ(probe.use_count(), 1);
}

TEST(GeneratorTest, NeverStartedRunsNothing) {
  auto probe = std::make_shared<Probe>();
  { auto gen = guarded_count(probe, 3); }
  EXPECT_EQ(probe->entered, 0);
  EXPECT_EQ(probe->released, 0);
  EXPECT_EQ(probe.use_count(), 1);
}

TEST(GeneratorTest, AbandonedMidwayReleasesOnce) {
  auto probe = std::make_shared<Probe>();
  {
    auto gen = guarded_count(probe, 3);
    ASSERT_EQ(gen.next(), 1);
    EXPECT_EQ(probe->released, 0);
    Generator<int> moved = std::move(gen);  // the frame travels with the move
    // The moved-from generator holds no frame: it returns nullopt and leaves the body alone.
    EXPECT_EQ(gen.next(), std::nullopt);
    EXPECT_EQ(probe->released, 0);
  }
  EXPECT_EQ(probe->released, 1);
  EXPECT_EQ(probe.use_count(), 1);

  auto closed = guarded_count(probe, 3);
  ASSERT_EQ(closed.next(), 1);
  closed.close();
  EXPECT_EQ(probe->released, 2);
  EXPECT_EQ(closed.next(), std::nullopt);
}

TEST(GeneratorTest, BodyExceptionReachesNextThenEnds) {
  auto probe = std::make_shared<Probe>();
  auto gen = yield_then_throw(probe);
  ASSERT_EQ(gen.next(), 1);
  try {
    gen.next();
    FAIL() << "expected ValueError";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "body failed");
  }
  // The frame was destroyed as the exception left next(), which ran Guard's destructor once.
  EXPECT_EQ(probe->released, 1);
  EXPECT_EQ(gen.next(), std::nullopt);
  EXPECT_EQ(probe->released, 1);
}

Generator<std::string> yield_lvalue(std::string* seen_after) {
  std::string text = "kept";
  co_yield text;  // copies: the body still has its value afterwards
  *seen_after = text;
  co_yield "converted";
}

TEST(GeneratorTest, AdaptersIterationAndMoveOnlyValues) {
  std::string seen;
  std::vector<std::string> got;
  // The temporary generator lives for the whole range-for loop.
  for (std::string& s : yield_lvalue(&seen)) got.push_back(s);
  EXPECT_EQ(got, (std::vector<std::string>{"kept", "converted"}));
  EXPECT_EQ(seen, "kept");

  int calls = 0;
  auto fn_gen = from_function<int>([&]() -> std::optional<int> {
    ++calls;
    return calls <= 2 ? std::optional<int>(calls * 10) : std::nullopt;
  });
  EXPECT_EQ(calls, 0);  // lazy
  EXPECT_EQ(fn_gen.next(), 10);
  EXPECT_EQ(fn_gen.next(), 20);
  EXPECT_EQ(fn_gen.next(), std::nullopt);
  EXPECT_EQ(fn_gen.next(), std::nullopt);
  // The third call returned nullopt and ended the body, so later next() calls never reach fn.
  EXPECT_EQ(calls, 3);

  std::vector<std::unique_ptr<int>> ptrs;
  ptrs.push_back(std::make_unique<int>(7));
  // A unique_ptr cannot be copied, so this works only because from_vector moves each element out
  // to the yield.
  auto vec_gen = from_vector(std::move(ptrs));
  auto first = vec_gen.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 7);
  EXPECT_EQ(vec_gen.next(), std::nullopt);

  Generator<int> empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.next(), std::nullopt);
}

}  // namespace
}  // namespace quelvora_protocol::utils
