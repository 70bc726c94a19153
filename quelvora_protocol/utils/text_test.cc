/*
 * Tests the text.h functions against fixed expected strings, against snprintf as the rounding
 * reference, and by reading results back. The tests also cover random bit patterns, id format and
 * uniqueness, a forked child's ids, and the extreme values of microseconds.
 */
#include "quelvora_protocol/utils/text.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <set>

namespace quelvora_protocol::utils {
namespace {

// Each case pins both the digits and the notation, including the switch to exponent form at 1e-05
// and at 1e16.
TEST(TextTest, ShortestReal) {
  const struct {
    double x;
    const char* want;
  } cases[] = {
      {1840.0, "1840.0"},
      {0.02, "0.02"},
      {1840.5, "1840.5"},
      {-1.0, "-1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {640.9, "640.9"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {1e-7, "1e-07"},
      {1.5e-300, "1.5e-300"},
      {1e16, "1e+16"},
      {2.5e16, "2.5e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.2345678901234568e+17, "1.2345678901234568e+17"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortest_real(c.x), c.want);
}

TEST(TextTest, ShortestRealReadsBack) {
  // A fixed seed makes any failing pattern reproducible.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    // Reinterpreting random 64-bit words reaches every exponent, subnormals included; NaN and
    // infinity patterns are skipped.
    const std::uint64_t bits = rng();
    double x;
    static_assert(sizeof x == sizeof bits);
    std::memcpy(&x, &bits, sizeof x);
    if (!std::isfinite(x)) continue;
    const std::string text = shortest_real(x);
    // A point or exponent keeps the text from reading back as an integer.
    ASSERT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos) << text;
    double back = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    // The whole text must be consumed, not just a valid prefix.
    ASSERT_EQ(res.ptr, text.data() + text.size()) << text;
    ASSERT_EQ(back, x) << text;
  }
}

TEST(TextTest, FixedMatchesPrintfInTheCLocale) {
  for (double x : {0.0, 0.125, 2.5, 3.5, -1.005, 1840.56789, 1e20, -0.0004, 123456.5}) {
    for (int decimals : {0, 1, 2, 3, 6}) {
      char want[128];
      // printf rounds from the exact binary value: 0.125 is exact and ties to even, giving "0.12",
      // while -1.005 lies slightly off its decimal.
      std::snprintf(want, sizeof want, "%.*f", decimals, x);
      EXPECT_EQ(fixed(x, decimals), want) << x << " " << decimals;
    }
  }
  // A negative count acts as 0, so 1.25 rounds to "1".
  EXPECT_EQ(fixed(1.25, -1), "1");
  EXPECT_EQ(fixed(std::numeric_limits<double>::quiet_NaN(), 2), "nan");
}

TEST(TextTest, Uuid4HexAndLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = uuid4_hex();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // Index 12 is the first digit of the third group (8 + 4 digits before it), which holds the
    // version.
    EXPECT_EQ(id[12], '4') << id;                                 // version
    // The variant's top bits 10 allow only 8, 9, a or b here.
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;  // variant
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(to_lower_ascii("TrUe YES 1 \xC3\x89"), "true yes 1 \xC3\x89");
}

// A forked child draws other ids than its parent, which goes on with the same
// generator.
TEST(TextTest, Uuid4HexOfAForkedChildDiffersFromItsParents) {
  // The child inherits this seeded state, so it can draw a different id only if it re-seeds after
  // the fork.
  uuid4_hex();  // this thread's generator is seeded before the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string id = uuid4_hex();
    const bool written = write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    // _exit skips the test framework's teardown in the child.
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  const std::string parent_id = uuid4_hex();
  char buf[32];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  int status = -1;
  waitpid(pid, &status, 0);
  ASSERT_EQ(n, 32);
  EXPECT_NE(std::string(buf, 32), parent_id);
}

TEST(TextTest, DurationText) {
  using std::chrono::hours;
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const struct {
    microseconds d;
    const char* want;
  } cases[] = {
      {microseconds(0), "0:00:00"},
      {milliseconds(40), "0:00:00.040000"},
      {microseconds(1), "0:00:00.000001"},
      {seconds(83), "0:01:23"},
      {milliseconds(83500), "0:01:23.500000"},
      {hours(26) + std::chrono::minutes(3) + seconds(4), "1 day, 2:03:04"},
      {hours(36), "1 day, 12:00:00"},
      {hours(72), "3 days, 0:00:00"},
      {hours(24) - microseconds(1), "23:59:59.999999"},
      {milliseconds(-500), "-1 day, 23:59:59.500000"},
      {hours(-24), "-1 day, 0:00:00"},
      {hours(-49), "-3 days, 23:00:00"},
      {microseconds::max(), "106751991 days, 4:00:54.775807"},
      {microseconds::min(), "-106751992 days, 19:59:05.224192"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace quelvora_protocol::utils
