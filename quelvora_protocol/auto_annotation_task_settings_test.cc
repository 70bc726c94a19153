#include "quelvora_protocol/auto_annotation_task_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "quelvora_protocol/utils/errors.h"

namespace quelvora_protocol {
namespace {

using Words = std::vector<std::string>;

utils::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(TaskSettingsTest, DefaultsWhenNothingIsSet) {
  const TaskSettings s = parse_task_settings(env_of({}));
  EXPECT_EQ(s.ANNOTATIONS_UPLOAD_BATCH_SIZE, 128);
  EXPECT_EQ(s.ANNOTATIONS_UPLOAD_BATCH_INTERVAL, Micros(1'000'000));
  EXPECT_EQ(s.ANNOTATIONS_UPLOAD_QUEUE_SIZE, 500);
  EXPECT_EQ(s.FRAME_DELAY_SYNC_INTERVAL, Micros(60'000'000));
  EXPECT_EQ(s.FRAME_DELAY_SKIP, Micros(30'000'000));
  EXPECT_EQ(s.FRAME_DELAY_STOP, Micros(300'000'000));
  EXPECT_EQ(s.FRAME_DROP_CHANCE_UPDATE_INTERVAL, Micros(5'000'000));
  EXPECT_EQ(s.METRICS_UPLOAD_INTERVAL, Micros(5'000'000));
  EXPECT_EQ(s.TIME_OF_DAY_REFRESH_INTERVAL, Micros(5'000'000));
  EXPECT_EQ(s.TIME_OF_DAY_INACTIVE_WAIT_INTERVAL, Micros(5'000'000));
  EXPECT_EQ(s.TIME_OF_DAY_INACTIVE_MAX_WAIT, Micros(600'000'000));
  EXPECT_EQ(s.FFMPEG_GLOBAL_ARGS, (Words{"-loglevel", "warning"}));
  EXPECT_EQ(s.FFMPEG_INPUT_ARGS, Words{});
  EXPECT_EQ(s.FFMPEG_OUTPUT_ARGS, (Words{"-write_index", "0"}));
}

TEST(TaskSettingsTest, Conversions) {
  const TaskSettings s = parse_task_settings(env_of({
      {"QUELVORA_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", " +7 "},
      {"QUELVORA_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS", "0.25"},
      {"QUELVORA_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE", "0"},  // no range check at load
      {"QUELVORA_TASK_FRAME_DELAY_SYNC_INTERVAL_SECONDS", "1e1"},
      {"QUELVORA_TASK_FRAME_DELAY_SKIP_SECONDS", " 45 "},
      {"QUELVORA_TASK_FRAME_DELAY_STOP_SECONDS", "-3"},
      {"QUELVORA_TASK_FRAME_DROP_CHANCE_UPDATE_INTERVAL_SECONDS", "0.0000025"},  // half: to even
      {"QUELVORA_TASK_METRICS_UPLOAD_INTERVAL_SECONDS", "2"},
      {"QUELVORA_TASK_TIME_OF_DAY_INACTIVE_MAX_WAIT_SECONDS", "-0.5"},
      {"QUELVORA_FFMPEG_GLOBAL_ARGS", ""},
      {"QUELVORA_FFMPEG_INPUT_ARGS", "-re -rtsp_transport tcp"},
      {"QUELVORA_FFMPEG_OUTPUT_ARGS", "-vf 'scale=640:-1'"},
  }));
  EXPECT_EQ(s.ANNOTATIONS_UPLOAD_BATCH_SIZE, 7);
  EXPECT_EQ(s.ANNOTATIONS_UPLOAD_BATCH_INTERVAL, Micros(250'000));
  EXPECT_EQ(s.ANNOTATIONS_UPLOAD_QUEUE_SIZE, 0);
  EXPECT_EQ(s.FRAME_DELAY_SYNC_INTERVAL, Micros(10'000'000));
  EXPECT_EQ(s.FRAME_DELAY_SKIP, Micros(45'000'000));
  EXPECT_EQ(s.FRAME_DELAY_STOP, Micros(-3'000'000));
  EXPECT_EQ(s.FRAME_DROP_CHANCE_UPDATE_INTERVAL, Micros(2));
  EXPECT_EQ(s.METRICS_UPLOAD_INTERVAL, Micros(2'000'000));
  EXPECT_EQ(s.TIME_OF_DAY_INACTIVE_MAX_WAIT, Micros(-500'000));
  EXPECT_EQ(s.FFMPEG_GLOBAL_ARGS, Words{});  // set but empty: no words, not the default
  EXPECT_EQ(s.FFMPEG_INPUT_ARGS, (Words{"-re", "-rtsp_transport", "tcp"}));
  EXPECT_EQ(s.FFMPEG_OUTPUT_ARGS, (Words{"-vf", "scale=640:-1"}));
}

TEST(TaskSettingsTest, BadValuesFailTheLoad) {
  const std::pair<const char*, const char*> bad[] = {
      {"QUELVORA_TASK_FRAME_DELAY_SKIP_SECONDS", "30.5"},  // integer seconds only
      {"QUELVORA_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", ""},  // empty is not the default
      {"QUELVORA_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE", "5x"},
      {"QUELVORA_TASK_METRICS_UPLOAD_INTERVAL_SECONDS", "nan"},
      {"QUELVORA_TASK_METRICS_UPLOAD_INTERVAL_SECONDS", "inf"},
      {"QUELVORA_TASK_METRICS_UPLOAD_INTERVAL_SECONDS", "1e300"},  // too large for a duration
      {"QUELVORA_TASK_FRAME_DELAY_STOP_SECONDS", "9223372036854775807"},
      {"QUELVORA_FFMPEG_OUTPUT_ARGS", "-vf 'scale"},
  };
  for (const auto& [name, value] : bad) {
    EXPECT_THROW(parse_task_settings(env_of({{name, value}})), ValueError) << name << "=" << value;
  }
}

TEST(TaskSettingsTest, ShellWordSplitting) {
  const struct {
    const char* text;
    Words want;
  } cases[] = {
      {"", {}},
      {" \t\r\n ", {}},
      {"a  b\tc\nd", {"a", "b", "c", "d"}},
      {"  lead trail  ", {"lead", "trail"}},
      {"a'b c'd", {"ab cd"}},
      {"''", {""}},
      {"\"\" x", {"", "x"}},
      {"a''", {"a"}},
      {"'a\\b'", {"a\\b"}},                   // single quotes: backslash literal
      {"\"a\\\"b\\\\c\\d\"", {"a\"b\\c\\d"}},  // double quotes: only \" and \\ escape
      {"a\\ b", {"a b"}},                     // outside quotes: next char literal
      {"\\'x", {"'x"}},
      {"a\\\nb", {"a\nb"}},                   // no line continuation
      {"#x y", {"#x", "y"}},                  // no comments
      {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_shell_words(c.text), c.want) << c.text;
  for (const char* bad : {"'open", "\"open", "a\"b", "trailing\\", "'a'\"", "\"a\\\""}) {
    EXPECT_THROW(split_shell_words(bad), ValueError) << bad;
  }
}

TEST(TaskSettingsTest, ArgsFromEnvKeepsUnsetApartFromEmpty) {
  const Words def{"-write_index", "0"};
  EXPECT_EQ(args_from_env(env_of({}), "V", def), def);
  EXPECT_EQ(args_from_env(env_of({{"V", ""}}), "V", def), Words{});
  EXPECT_EQ(args_from_env(env_of({{"V", "-q:v 2"}}), "V", def), (Words{"-q:v", "2"}));
}

}  // namespace
}  // namespace quelvora_protocol
