#include "quelvora_protocol/utils/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>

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

  for (const char* bad : {"", "   ", "abc", "60.5", "1e3", "+", "-", "+-5", "5 5", "1_000", "0x10",
                          "12abc", "٣"}) {
    EXPECT_THROW(parse_int_strict(bad), ValueError) << bad;
  }
  try {
    parse_int_strict("60.5");
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("'60.5'"), std::string::npos) << e.what();
  }
}

TEST(EnvTest, ParseRealStrict) {
  const struct {
    const char* text;
    double want;
  } ok[] = {{"2", 2.0}, {" 0.5 ", 0.5}, {"+1.25", 1.25}, {"-3", -3.0},
            {".5", 0.5}, {"1e3", 1000.0}, {"2.5E-1", 0.25}};
  for (const auto& c : ok) EXPECT_EQ(parse_real_strict(c.text), c.want) << c.text;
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
  for (const char* off : {"false", "0", "no", "on", "y", " true", "true ", "", "2"}) {
    EXPECT_FALSE(parse_flag(std::string(off), true)) << '"' << off << '"';
  }
}

TEST(EnvTest, ProcessEnvTellsUnsetFromEmpty) {
  const EnvLookup env = process_env();
  ::unsetenv("QP_ENV_TEST_VAR");
  EXPECT_EQ(env_get(env, "QP_ENV_TEST_VAR"), std::nullopt);
  ::setenv("QP_ENV_TEST_VAR", "", 1);
  EXPECT_EQ(env_get(env, "QP_ENV_TEST_VAR"), std::optional<std::string>(""));
  ::setenv("QP_ENV_TEST_VAR", "x y", 1);
  EXPECT_EQ(env_get(env, "QP_ENV_TEST_VAR"), std::optional<std::string>("x y"));
  ::unsetenv("QP_ENV_TEST_VAR");

  const std::map<std::string, std::string, std::less<>> fake{{"A", ""}};
  const EnvLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = fake.find(name);
    if (it == fake.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_FALSE(parse_flag(env_get(lookup, "A"), true));
  EXPECT_TRUE(parse_flag(env_get(lookup, "B"), true));
}

}  // namespace
}  // namespace quelvora_protocol::utils
