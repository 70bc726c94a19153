/*
 * Tests the strict parsers against tables of accepted and rejected texts. It checks integer
 * clamping exhaustively against a reference that uses no arithmetic. It also uses the real process
 * environment and a fake lookup to show that unset and empty values differ.
 */
#include "quelvora_protocol/utils/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <string>

#include "quelvora_protocol/utils/errors.h"

namespace quelvora_protocol::utils {
namespace {

TEST(EnvTest, ParseIntStrict) {
  const struct {
    const char* text;
    long long want;
  } ok[] = {
      {"40", 40},
      {" 75 ", 75},
      {"\t+75\n", 75},
      {"-5", -5},
      {"0", 0},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<long long>::max()},
      {"99999999999999999999999", std::numeric_limits<long long>::max()},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
      {"-99999999999999999999999", std::numeric_limits<long long>::min()},
  };
  for (const auto& c : ok) EXPECT_EQ(parse_int_strict(c.text), c.want) << c.text;

  // These cover white space alone, a lone or doubled sign, an inner space, underscores,
  // hexadecimal, trailing letters and a non-ASCII digit.
  for (const char* bad : {"", "   ", "abc", "60.5", "1e3", "+", "-", "+-5", "5 5", "1_000", "0x10",
                          "12abc", "٣"}) {
    EXPECT_THROW(parse_int_strict(bad), ValueError) << bad;
  }
  try {
    parse_int_strict("60.5");
  } catch (const ValueError& e) {
    // The message must quote the original text, not a trimmed or converted form.
    EXPECT_NE(std::string(e.what()).find("'60.5'"), std::string::npos) << e.what();
  }
}

// Every digit string beyond the 64-bit range clamps to the nearest end, whatever
// its length and digits: the magnitude must never pass through a wrapped value
// (18446744073709551616 is 2^64, which wraps to 0 when the step comes before
// the test).
TEST(EnvTest, ParseIntStrictClampsEveryMagnitudeBeyondTheRange) {
  constexpr long long kMax = std::numeric_limits<long long>::max();
  constexpr long long kMin = std::numeric_limits<long long>::min();
  const std::string kMaxText = "9223372036854775807";
  // The expected value without arithmetic: compare the digits with INT64_MAX's
  // (and INT64_MIN's magnitude, one more) as texts of equal length.
  const auto expected = [&](const std::string& digits, bool negative) -> long long {
    const std::string bound = negative ? "9223372036854775808" : kMaxText;
    // Texts compare as numbers only when their lengths are equal. A longer digit string is always
    // out of range, because the lead digit is never '0'.
    if (digits.size() > bound.size() || (digits.size() == bound.size() && digits >= bound)) {
      return negative ? kMin : kMax;
    }
    return negative ? -std::stoll(digits) : std::stoll(digits);
  };
  // Each tail repeats after a lead digit. For example, lead '1' with the third tail at length 20
  // builds 18446744073709551616, a value also named below.
  const std::string tails[] = {"0", "9", "8446744073709551616", "6893488147419103232", "5"};
  // Length 19 is the digit count of INT64_MAX, so it mixes in-range values with clamped ones;
  // every longer length is clamped.
  for (std::size_t length = 19; length <= 45; ++length) {
    for (char lead = '1'; lead <= '9'; ++lead) {
      for (const std::string& tail : tails) {
        std::string digits(1, lead);
        while (digits.size() < length) digits += tail;
        digits.resize(length);
        for (const bool negative : {false, true}) {
          const long long want = expected(digits, negative);
          const std::string text = (negative ? "-" : "") + digits;
          EXPECT_EQ(parse_int_strict(text), want) << text;
          // An explicit sign and two leading zeros must not change the result, because the zeros
          // leave the magnitude at 0.
          const std::string padded = std::string(negative ? " -" : " +") + "00" + digits;
          EXPECT_EQ(parse_int_strict(padded), want) << padded;
        }
      }
    }
  }
  // These sit on both sides of each end. 9223372036854775808 clamps to INT64_MAX, while its
  // negation, tested earlier, is exactly INT64_MIN.
  const struct {
    const char* text;
    long long want;
  } named[] = {
      {"18446744073709551616", kMax},  {"20000000000000000000", kMax},
      {"-20000000000000000000", kMin}, {"36893488147419103232", kMax},
      {"18446744073709551615", kMax},  {"-18446744073709551616", kMin},
      {"9223372036854775808", kMax},   {"-9223372036854775809", kMin},
      {"9223372036854775806", kMax - 1}, {"-9223372036854775807", kMin + 1},
  };
  for (const auto& c : named) EXPECT_EQ(parse_int_strict(c.text), c.want) << c.text;
}

TEST(EnvTest, ParseRealStrict) {
  const struct {
    const char* text;
    double want;
  } ok[] = {{"2", 2.0}, {" 0.5 ", 0.5}, {"+1.25", 1.25}, {"-3", -3.0},
            {".5", 0.5}, {"1e3", 1000.0}, {"2.5E-1", 0.25}};
  for (const auto& c : ok) EXPECT_EQ(parse_real_strict(c.text), c.want) << c.text;
  // The character filter rejects inf, nan and the hexadecimal form; the range check on from_chars
  // rejects 1e400 and 1e-400.
  for (const char* bad : {"", "abc", "inf", "-inf", "nan", "0x1p3", "1,5", "1.5s", "++1", "+-1",
                          "1e400", "1e-400"}) {
    EXPECT_THROW(parse_real_strict(bad), ValueError) << bad;
  }
}

TEST(EnvTest, ParseFlag) {
  EXPECT_TRUE(parse_flag(std::nullopt, true));
  EXPECT_FALSE(parse_flag(std::nullopt, false));
  for (const char* on : {"true", "TRUE", "True", "Yes", "yes", "1"}) {
    EXPECT_TRUE(parse_flag(std::string(on), false)) << on;
  }
  // Values are not trimmed and only true, 1 and yes count, so ' true', 'on' and '2' are off. An
  // empty value is off even though the default is on.
  for (const char* off : {"false", "0", "no", "on", "y", " true", "true ", "", "2"}) {
    EXPECT_FALSE(parse_flag(std::string(off), true)) << '"' << off << '"';
  }
}

TEST(EnvTest, ProcessEnvTellsUnsetFromEmpty) {
  const EnvLookup env = process_env();
  ::unsetenv("QP_ENV_TEST_VAR");
  // The lookup reads at call time, so although it was made before unsetenv and setenv ran, it sees
  // each change.
  EXPECT_EQ(env_get(env, "QP_ENV_TEST_VAR"), std::nullopt);
  ::setenv("QP_ENV_TEST_VAR", "", 1);
  EXPECT_EQ(env_get(env, "QP_ENV_TEST_VAR"), std::optional<std::string>(""));
  ::setenv("QP_ENV_TEST_VAR", "x y", 1);
  EXPECT_EQ(env_get(env, "QP_ENV_TEST_VAR"), std::optional<std::string>("x y"));
  ::unsetenv("QP_ENV_TEST_VAR");

  // The comparator std::less<> lets find take the string_view directly.
  const std::map<std::string, std::string, std::less<>> fake{{"A", ""}};
  const EnvLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = fake.find(name);
    if (it == fake.end()) return std::nullopt;
    return it->second;
  };
  // A variable that is set but empty is off despite default_on, while the absent B takes the
  // default.
  EXPECT_FALSE(parse_flag(env_get(lookup, "A"), true));
  EXPECT_TRUE(parse_flag(env_get(lookup, "B"), true));
}

}  // namespace
}  // namespace quelvora_protocol::utils
