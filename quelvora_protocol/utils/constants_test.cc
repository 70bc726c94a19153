/*
 * Checks the fixed timing constants, the settings that parse_constants_settings derives from
 * QUELVORA_TIME_BETWEEN_STREAM_REQUESTS, the END_OF_QUEUE marker and the error hierarchy. Each
 * table row runs the parser on a lookup built by env_with. It expects one of three outcomes: the
 * two derived values, an AssertionError with an exact message, or a ValueError.
 */
#include "quelvora_protocol/utils/constants.h"

#include <map>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace quelvora_protocol::utils {
namespace {

// Every other name reads as unset, so each row tests this one variable alone; a nullopt value
// leaves it unset too.
EnvLookup env_with(std::optional<std::string> value) {
  return [value](std::string_view name) -> std::optional<std::string> {
    if (name == "QUELVORA_TIME_BETWEEN_STREAM_REQUESTS") return value;
    return std::nullopt;
  };
}

struct Case {
  std::optional<std::string> value;
  // Either the expected (gap, single wait), or the expected error.
  long long gap = 0;
  long long wait = 0;
  // When non-null, this is the exact what() text of the expected AssertionError; value_error is
  // checked first and wins over it.
  const char* assertion = nullptr;
  bool value_error = false;
};

TEST(ConstantsTest, DerivedValues) {
  EXPECT_EQ(REQUEST_STREAM_TOTAL_TIMEOUT, 1845);
  EXPECT_EQ(TOTAL_BUFFER_EXECUTION_SECONDS, 1840);
  EXPECT_EQ(MAX_MODEL_EXECUTION_SECONDS, 1800);
  EXPECT_EQ(GRPC_STREAM_READ_MESSAGE_TIMEOUT, 46);
  EXPECT_STREQ(REQ_ID_METADATA_REQUEST_KEY, "x-request-id");
}

TEST(ConstantsTest, EnvironmentTable) {
  // Rows expect the wait to be the gap plus 3, but never below 43: 40 and 41 give 43 and 44, while
  // 0 and -5 also give 43. 1796 is the largest gap accepted; 1797 up to 1836 fail with [4], and
  // 1837 and beyond fail with [3].
  const Case cases[] = {
      {std::nullopt, 60, 63},
      {"40", 40, 43},
      {"0", 0, 43},
      {"-5", -5, 43},
      {"41", 41, 44},
      {" 75 ", 75, 78},
      {"+75", 75, 78},
      {"1796", 1796, 1799},
      {"1797", 0, 0, "Buffer waits too long [4]"},
      {"1836", 0, 0, "Buffer waits too long [4]"},
      {"1837", 0, 0, "Buffer waiting too long [3]"},
      {"99999999999999999999999", 0, 0, "Buffer waiting too long [3]"},
      {"", 0, 0, nullptr, true},
      {"abc", 0, 0, nullptr, true},
      {"60.5", 0, 0, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value_error) {
      EXPECT_THROW(parse_constants_settings(env_with(c.value)), ValueError);
    } else if (c.assertion) {
      try {
        parse_constants_settings(env_with(c.value));
        ADD_FAILURE() << "expected an assertion error";
      } catch (const AssertionError& e) {
        EXPECT_STREQ(e.what(), c.assertion);
      }
    } else {
      ConstantsSettings s = parse_constants_settings(env_with(c.value));
      EXPECT_EQ(s.TIME_BETWEEN_STREAM_REQUESTS, c.gap);
      EXPECT_EQ(s.SINGLE_BUFFER_WAIT_SECONDS, c.wait);
    }
  }
}

// Only the type marks the end: a string with the same text is an ordinary item.
TEST(ConstantsTest, EndOfQueueIsRecognisedByType) {
  std::variant<std::string, EndOfQueue> item = std::string("EndOfQueue");
  EXPECT_FALSE(std::holds_alternative<EndOfQueue>(item));
  item = END_OF_QUEUE;
  EXPECT_TRUE(std::holds_alternative<EndOfQueue>(item));
}

TEST(ConstantsTest, StreamErrorsAreOrdinaryErrors) {
  try {
    throw RequestStreamUserTooSlow("slow");
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "slow");
  }
}

}  // namespace
}  // namespace quelvora_protocol::utils
