#include "quelvora_protocol/utils/batcher.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quelvora_protocol/utils/errors.h"

namespace quelvora_protocol::utils {
namespace {

using namespace std::chrono_literals;

// One poll of a release scenario: at clock time `t`, add `add` new items
// (numbered on from the previous ones), then get(force); `released` is the
// size of the batch expected back, or nullopt for no release.
struct Step {
  double t;
  int add;
  bool force;
  std::optional<int> released;
};

struct Scenario {
  const char* name;
  long long batch_size;
  double max_interval;
  std::vector<Step> steps;
};

TEST(BatcherTest, ReleaseTable) {
  const Scenario scenarios[] = {
      {"first get, not full, not forced", 128, 1.0, {{0, 5, false, std::nullopt}}},
      {"first get with a full buffer", 3, 1.0, {{0, 3, false, 3}}},
      {"first get forced on an empty buffer", 3, 1.0, {{0, 0, true, 0}}},
      {"full at exactly batch_size", 3, 1.0, {{0, 2, false, std::nullopt}, {0.1, 1, false, 3}}},
      {"elapsed exactly max_interval", 10, 1.5, {{2.0, 1, false, std::nullopt}, {3.5, 0, false, 1}}},
      {"just short of max_interval", 10, 1.5, {{2.0, 1, false, std::nullopt}, {3.49, 0, false, std::nullopt}}},
      {"interval passed with nothing buffered, then at once",
       10, 1.0, {{0, 0, false, std::nullopt}, {1.0, 0, false, 0}, {1.0, 0, false, std::nullopt}}},
      {"forced drain of 300",
       128, 1.0, {{0, 300, true, 128}, {0, 0, true, 128}, {0, 0, true, 44}, {0, 0, true, 0}}},
      {"unforced drain of 300 leaves the rest a new interval",
       128, 1.0,
       {{0, 300, false, 128}, {0, 0, false, 128}, {0, 0, false, std::nullopt},
        {0.99, 0, false, std::nullopt}, {1.0, 0, false, 44}}},
      {"the interval runs from the previous release, not the oldest item",
       10, 1.0, {{0, 1, false, std::nullopt}, {0.9, 1, false, std::nullopt}, {1.0, 0, false, 2},
                 {1.5, 1, false, std::nullopt}, {2.0, 0, false, 1}}},
      {"zero interval releases every time", 10, 0.0, {{0, 0, false, 0}, {0, 2, false, 2}, {0, 0, false, 0}}},
      {"add past batch_size hands out only batch_size", 2, 100.0, {{0, 5, false, 2}, {0, 0, false, 2}}},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    double now = 0;
    Batcher<int> batcher(sc.batch_size, std::chrono::duration<double>(sc.max_interval),
                         [&now] { return now; });
    int next_added = 0, next_released = 0;
    for (const Step& step : sc.steps) {
      now = step.t;
      std::vector<int> items;
      for (int i = 0; i < step.add; ++i) items.push_back(next_added++);
      batcher.add(items);
      const std::optional<double> flushed_before = batcher.last_flush_time;
      const auto batch = batcher.get(step.force);
      ASSERT_EQ(batch.has_value(), step.released.has_value()) << "at t=" << step.t;
      if (!batch) {
        // Only the first get starts the clock; a refusal changes nothing else.
        EXPECT_EQ(batcher.last_flush_time, flushed_before.value_or(step.t));
        continue;
      }
      ASSERT_EQ(static_cast<int>(batch->size()), *step.released) << "at t=" << step.t;
      for (int item : *batch) EXPECT_EQ(item, next_released++);  // oldest first, once each
      EXPECT_EQ(batcher.last_flush_time, step.t);
    }
  }
}

TEST(BatcherTest, PeekLastSeesTheNewestBufferedItemOnly) {
  double now = 0;
  Batcher<std::string> batcher(2, 1s, [&now] { return now; });
  EXPECT_EQ(batcher.peek_last(), std::nullopt);
  batcher.add({"a", "b"});
  EXPECT_EQ(batcher.peek_last(), "b");
  EXPECT_EQ(batcher.current_batch.size(), 2u);  // unchanged
  EXPECT_EQ(batcher.last_flush_time, std::nullopt);
  ASSERT_EQ(batcher.get(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(batcher.peek_last(), std::nullopt);
}

TEST(BatcherTest, BatchSizeBelowOneIsRejected) {
  // A batch size of 0 would release only empty batches, and the owner's poll
  // loop stops at the first one: nothing would ever be uploaded.
  for (long long size : {0LL, -1LL}) {
    try {
      Batcher<int>(size, 1s);
      ADD_FAILURE() << "accepted " << size;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "batch_size must be greater than 0");
    }
  }
  EXPECT_EQ(Batcher<int>(1, 1s).batch_size, 1);
}

}  // namespace
}  // namespace quelvora_protocol::utils
