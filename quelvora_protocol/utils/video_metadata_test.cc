#include "quelvora_protocol/utils/video_metadata.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quelvora/utils/logging.h"
#include "quelvora_protocol/utils/errors.h"

namespace quelvora_protocol::utils {
namespace {

using json = nlohmann::json;
using quelvora::utils::logging::CaptureSink;
using quelvora::utils::logging::Level;
using quelvora::utils::logging::logger;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<std::string> warnings(const CaptureSink& sink) { return sink.messages(Level::warning); }

TEST(VideoMetadataTest, FreshRecord) {
  const VideoMetadata m(logger());
  EXPECT_EQ(m.highest_resolution_stream_index, 0);
  EXPECT_EQ(m.width, 0);
  EXPECT_EQ(m.height, 0);
  EXPECT_EQ(m.duration_seconds, 0.0);
  EXPECT_EQ(m._logger, &logger());
}

TEST(VideoMetadataTest, FromReport) {
  struct Case {
    const char* report;
    long long index, width, height;
    double duration;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {R"({"streams":[{"index":0,"width":1280,"height":720},{"index":1,"width":1920,"height":1080}],
           "format":{"format_name":"dash"}})",
       1, 1920, 1080, -1.0, {}},
      {R"({"streams":[{"index":2,"width":1920,"height":1080},{"index":3,"width":1080,"height":1920}],
           "format":{"duration":"12.500000"}})",
       2, 1920, 1080, 12.5, {}},
      {R"({"streams":[{"index":0,"height":1080},{"index":1,"width":"abc","height":1080},
                      {"index":2,"width":0,"height":null},{"index":4,"width":"640","height":480.5}],
           "format":{"duration":"0"}})",
       4, 640, 480, 0.0,
       {"Invalid width and/or height values: 0, 1080", "Invalid width and/or height values: abc, 1080",
        "Invalid width and/or height values: 0, None"}},
      {R"({"streams":[{"index":0,"width":640,"height":480},{"index":-1,"width":1920,"height":1080}],
           "format":{"duration":"N/A","format_name":"mov,mp4"}})",
       0, 1920, 1080, -1.0, {"Invalid stream index value: -1"}},
      // Cut to int, 2^32 would read as stream 0 and 2^32 + 1 as stream 1.
      {R"({"streams":[{"index":1,"width":640,"height":480},{"index":4294967296,"width":1920,"height":1080}],
           "format":{"duration":"1"}})",
       1, 1920, 1080, 1.0, {"Invalid stream index value: 4294967296"}},
      {R"({"streams":[{"width":4000000000,"height":4000000000},{"index":7,"width":1,"height":1}],
           "format":{"duration":"inf"}})",
       0, 4000000000, 4000000000, kInf, {}},
      {R"({"format":{"format_name":"mpegts"}})", 0, 0, 0, 0.0, {"Invalid duration value: "}},
      {R"({"streams":[],"format":{"format_name":"dash","duration":"n/a"}})", 0, 0, 0, 0.0,
       {"Invalid duration value: n/a"}},
      {R"({"format":{"duration":"-3"}})", 0, 0, 0, 0.0, {"Invalid duration value: -3"}},
      {R"({"format":{"duration":"nan"}})", 0, 0, 0, 0.0, {"Invalid duration value: nan"}},
      {R"({"format":{"duration":null}})", 0, 0, 0, 0.0, {"Invalid duration value: None"}},
      {R"({"format":{"duration":-1.0}})", 0, 0, 0, 0.0, {"Invalid duration value: -1.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    CaptureSink sink;
    const VideoMetadata m = VideoMetadata::from_ffprobe_output(c.report, logger());
    EXPECT_EQ(m.highest_resolution_stream_index, c.index);
    EXPECT_EQ(m.width, c.width);
    EXPECT_EQ(m.height, c.height);
    EXPECT_EQ(m.duration_seconds, c.duration);
    EXPECT_THAT(warnings(sink), ElementsAreArray(c.warnings));
  }
}

TEST(VideoMetadataTest, MalformedReportsRaise) {
  for (const char* report : {"", "{", "[]", "\"text\"", R"({"streams":{}})", R"({"streams":[1]})",
                             R"({"format":[]})", R"({"format":"mp4"})",
                             R"({"streams":[{"width":0,"height":1},5]})"}) {
    SCOPED_TRACE(report);
    EXPECT_THROW(VideoMetadata::from_ffprobe_output(report, logger()), ValueError);
  }
  CaptureSink sink;  // warnings for streams before the bad one stay written
  EXPECT_THROW(
      VideoMetadata::from_ffprobe_output(R"({"streams":[{"width":0,"height":1},5]})", logger()),
      ValueError);
  EXPECT_THAT(warnings(sink), ElementsAreArray({"Invalid width and/or height values: 0, 1"}));
}

TEST(VideoMetadataTest, Setters) {
  enum Field { kIndex, kWidth, kHeight, kDuration };
  struct Case {
    Field field;
    json value;
    double expected;  // the field afterwards (each starts at 5)
    const char* warning;
  };
  const Case cases[] = {
      {kIndex, "0", 0, nullptr},
      {kIndex, -1, 5, "Invalid stream index value: -1"},
      {kIndex, nullptr, 5, "Invalid stream index value: None"},
      {kIndex, 2147483647, 2147483647, nullptr},
      {kIndex, "2147483648", 5, "Invalid stream index value: 2147483648"},
      {kIndex, 4294967297LL, 5, "Invalid stream index value: 4294967297"},
      {kWidth, "0", 5, "Invalid width value: 0"},
      {kWidth, 0, 5, "Invalid width value: 0"},
      {kWidth, " 640 ", 640, nullptr},
      {kWidth, "640.0", 5, "Invalid width value: 640.0"},
      {kWidth, 640.9, 640, nullptr},
      {kWidth, json::array({1}), 5, "Invalid width value: [1]"},
      {kHeight, "+7", 7, nullptr},
      {kHeight, "0x10", 5, "Invalid height value: 0x10"},
      {kHeight, true, 1, nullptr},
      {kDuration, -1.0, 5, "Invalid duration value: -1.0"},
      {kDuration, "N/A", -1.0, nullptr},
      {kDuration, " N/A", 5, "Invalid duration value:  N/A"},
      {kDuration, "1e400", kInf, nullptr},
      {kDuration, "1e-5000000000000000000000", 0.0, nullptr},
      {kDuration, "-1e-99999999999999999999", 0.0, nullptr},  // minus zero is "0.0 or more"
      {kDuration, 0.5, 0.5, nullptr},
      {kDuration, "", 5, "Invalid duration value: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    CaptureSink sink;
    VideoMetadata m(logger());
    m.highest_resolution_stream_index = m.width = m.height = 5;
    m.duration_seconds = 5;
    double after = 0;
    switch (c.field) {
      case kIndex:
        m.set_highest_resolution_stream_index(c.value);
        after = static_cast<double>(m.highest_resolution_stream_index);
        break;
      case kWidth:
        m.set_width(c.value);
        after = static_cast<double>(m.width);
        break;
      case kHeight:
        m.set_height(c.value);
        after = static_cast<double>(m.height);
        break;
      case kDuration:
        m.set_duration_seconds(c.value);
        after = m.duration_seconds;
        break;
    }
    EXPECT_EQ(after, c.expected);
    if (c.warning) {
      EXPECT_THAT(warnings(sink), ElementsAreArray({c.warning}));
    } else {
      EXPECT_THAT(warnings(sink), IsEmpty());
    }
  }
}

TEST(VideoMetadataTest, Converters) {
  const std::pair<json, std::optional<long long>> ints[] = {
      {true, 1},         {false, 0},          {12.7, 12},           {-0.5, 0},
      {kInf, {}},        {kNaN, {}},          {"  -42\n", -42},     {"+5", 5},
      {"", {}},          {"4.0", {}},         {"0x10", {}},         {"1_000", {}},
      {nullptr, {}},     {json::object(), {}}, {"99999999999999999999", {}},
      {18446744073709551615ULL, {}}, {"-9223372036854775808", std::numeric_limits<long long>::min()},
  };
  for (const auto& [value, expected] : ints) {
    EXPECT_EQ(_to_int(value), expected) << value.dump();
  }
  const std::pair<json, std::optional<double>> reals[] = {
      {true, 1.0},       {7, 7.0},           {"1e3", 1000.0},     {".5", 0.5},
      {"5.", 5.0},       {" 2.5 ", 2.5},     {"-Infinity", -kInf}, {"+inf", kInf},
      {"1e400", kInf},   {"-1e400", -kInf},  {"1e-400", 0.0},      {"0.000e999", 0.0},
      {"N/A", {}},       {"", {}},           {"nan(1)", {}},       {"1_0", {}},
      {"1e", {}},        {"0x1p3", {}},      {json::array(), {}},
      // Exponents beyond 64 bits still tell overflow from underflow.
      {"1e-5000000000000000000000", 0.0},    {"1e5000000000000000000000", kInf},
      {"-1e99999999999999999999", -kInf},    {"1.5E+99999999999999999999", kInf},
      {"123456e-99999999999999999999", 0.0}, {"10e9223372036854775807", kInf},
      {"0.001e-9223372036854775808", 0.0},
  };
  for (const auto& [value, expected] : reals) {
    EXPECT_EQ(_to_float(value), expected) << value.dump();
  }
  // Underflow keeps its sign: minus zero.
  for (const char* text : {"-1e-99999999999999999999", "-1e-400"}) {
    const auto v = _to_float(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(*v, 0.0) << text;
    EXPECT_TRUE(std::signbit(*v)) << text;
  }
  for (const char* nan_text : {"nan", "NaN", "-nan"}) {
    const auto v = _to_float(nan_text);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(std::isnan(*v));
  }
}

TEST(VideoMetadataTest, OutputLogRendering) {
  const std::string ascii_5120(5120, 'a');
  std::string accented;  // 6000 characters in 7000 bytes
  for (int i = 0; i < 1000; ++i) accented += "\xC3\xA9";
  accented += std::string(5000, 'b');
  std::string accented_cut;
  for (int i = 0; i < 1000; ++i) accented_cut += "\xC3\xA9";
  accented_cut += std::string(4120, 'b');

  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {ascii_5120, ascii_5120},
      {ascii_5120 + "z", ascii_5120 + "... (truncated, total 5121 bytes)"},
      {accented, accented_cut + "... (truncated, total 7000 bytes)"},
  };
  for (const auto& [output, shown] : cases) {
    EXPECT_EQ(_format_ffprobe_output_log(output), shown);
  }

  // Strict by default; with replacement, one U+FFFD per maximal invalid part.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> invalid[] = {
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\xE2\x82", fffd},                       // cut short
      {"\xED\xA0\x80", fffd + fffd + fffd},     // an encoded surrogate
      {"\xF0\x9F\x98x", fffd + "x"},
      {"\xC0\xAF", fffd + fffd},                // overlong
  };
  for (const auto& [output, shown] : invalid) {
    EXPECT_THROW(_format_ffprobe_output_log(output), ValueError);
    EXPECT_EQ(_format_ffprobe_output_log(output, /*replace_invalid=*/true), shown);
  }
  EXPECT_EQ(_format_ffprobe_output_log("\xF0\x9F\x98\x80 ok"), "\xF0\x9F\x98\x80 ok");
}

TEST(VideoMetadataTest, ShellJoin) {
  EXPECT_EQ(shell_join({"ffprobe", "-i", "/media/a b.mp4", "", "it's",
                        "stream=index,width,height:format=format_name,duration",
                        "http://h/x?a=1&b=2", "user@host:50%+1"}),
            "ffprobe -i '/media/a b.mp4' '' 'it'\"'\"'s' "
            "stream=index,width,height:format=format_name,duration 'http://h/x?a=1&b=2' "
            "user@host:50%+1");
}

}  // namespace
}  // namespace quelvora_protocol::utils
