#include "quelvora_protocol/utils/ordered_map.h"

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// A key that counts how often keys are compared.
struct CountedKey {
  int id;
  static inline std::size_t comparisons = 0;
  friend bool operator==(const CountedKey& a, const CountedKey& b) {
    ++comparisons;
    return a.id == b.id;
  }
};

}  // namespace

template <>
struct std::hash<CountedKey> {
  std::size_t operator()(const CountedKey& k) const noexcept { return std::hash<int>()(k.id); }
};

namespace quelvora_protocol::utils {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

std::vector<std::pair<std::string, int>> entries(const OrderedMap<std::string, int>& m) {
  return {m.begin(), m.end()};
}

TEST(OrderedMapTest, KeepsFirstSeenOrderThroughReplacementsAndErasures) {
  OrderedMap<std::string, int> m;
  for (const auto& [key, value] : std::vector<std::pair<std::string, int>>{
           {"b", 1}, {"a", 2}, {"c", 3}, {"b", 4}, {"d", 5}, {"a", 6}}) {
    m.set(key, value);
  }
  // A repeated key keeps its first place and takes the latest value.
  EXPECT_THAT(entries(m), ElementsAre(Pair("b", 4), Pair("a", 6), Pair("c", 3), Pair("d", 5)));

  // Erasing from the middle: every later key is still found, at its new place.
  EXPECT_TRUE(m.erase("a"));
  EXPECT_FALSE(m.erase("a"));
  EXPECT_FALSE(m.contains("a"));
  EXPECT_EQ(m.find("a"), m.end());
  EXPECT_EQ(m.find("c") - m.begin(), 1);
  EXPECT_EQ(m.find("d")->second, 5);
  m.find("d")->second = 7;  // values may be changed through an iterator
  m.set("a", 8);            // back after an erasure: at the end
  m.set("c", 9);
  EXPECT_THAT(entries(m), ElementsAre(Pair("b", 4), Pair("c", 9), Pair("d", 7), Pair("a", 8)));

  const OrderedMap<std::string, int> copy = m;
  m.erase("b");
  m.set("e", 10);
  EXPECT_THAT(entries(copy), ElementsAre(Pair("b", 4), Pair("c", 9), Pair("d", 7), Pair("a", 8)));
  EXPECT_EQ(copy.find("a")->second, 8);
  EXPECT_THAT(entries(m), ElementsAre(Pair("c", 9), Pair("d", 7), Pair("a", 8), Pair("e", 10)));

  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_FALSE(m.contains("c"));
  m.set("c", 1);
  EXPECT_THAT(entries(m), ElementsAre(Pair("c", 1)));
}

// Insertion and look-up must not search the entries one by one: a task's
// concept filter holds tens of thousands of ids. Counted, not timed.
TEST(OrderedMapTest, InsertionAndLookupDoNotScanTheEntries) {
  constexpr int kKeys = 20000;
  OrderedMap<CountedKey, int> m;
  CountedKey::comparisons = 0;
  for (int i = 0; i < kKeys; ++i) m.set(CountedKey{i}, i);
  for (int i = 0; i < kKeys; ++i) m.set(CountedKey{i}, -i);  // repeats: replaced in place
  for (int i = 0; i < kKeys; ++i) ASSERT_EQ(m.find(CountedKey{i})->second, -i);
  EXPECT_EQ(m.size(), static_cast<std::size_t>(kKeys));
  // A scan costs about kKeys * kKeys comparisons in all; an index a few per key.
  EXPECT_LT(CountedKey::comparisons, static_cast<std::size_t>(10 * kKeys));
  EXPECT_EQ(m.begin()->first.id, 0);
  EXPECT_EQ((m.end() - 1)->first.id, kKeys - 1);
}

}  // namespace
}  // namespace quelvora_protocol::utils
