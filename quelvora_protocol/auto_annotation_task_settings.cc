/*
 * Reads the task tuning settings from an environment lookup and parses them once per process for
 * shared use. Each variable that is set replaces the default already held in a fresh TaskSettings.
 * Durations come either as real seconds rounded to whole microseconds or as integer seconds
 * checked for overflow. The ffmpeg argument lists are split by a small shell-like word splitter.
 * task_settings() parses on its first call and hands every later caller either the same object or
 * the same stored failure.
 */
#include "quelvora_protocol/auto_annotation_task_settings.h"

#include <cmath>
#include <exception>
#include <limits>
#include <mutex>

#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/text.h"

namespace quelvora_protocol {
namespace {

// Only an unset variable yields the default; a set one, even empty, always goes to the strict
// parser.
std::int64_t count_setting(const utils::EnvLookup& env, std::string_view name,
                           std::int64_t default_value) {
  const std::optional<std::string> text = env(name);
  if (!text) return default_value;
  return utils::parse_int_strict(*text);
}

// Real seconds such as "0.25" become 250000 microseconds through seconds_to_micros.
Micros real_seconds_setting(const utils::EnvLookup& env, std::string_view name,
                            Micros default_value) {
  const std::optional<std::string> text = env(name);
  if (!text) return default_value;
  return seconds_to_micros(utils::parse_real_strict(*text));
}

// Whole seconds, negative ones included, as used for the frame-delay skip and stop thresholds.
Micros integer_seconds_setting(const utils::EnvLookup& env, std::string_view name,
                               Micros default_value) {
  const std::optional<std::string> text = env(name);
  if (!text) return default_value;
  const long long seconds = utils::parse_int_strict(*text);
  // Bounding the seconds before multiplying keeps the product inside 64 bits: max / 1'000'000
  // truncates to 9223372036854, so 9223372036855 is refused.
  constexpr long long kLimit = std::numeric_limits<long long>::max() / 1'000'000;
  if (seconds > kLimit || seconds < -kLimit) {
    throw ValueError("number of seconds too large for a duration: '" + *text + "'");
  }
  return Micros(seconds * 1'000'000);
}

}  // namespace

// Refuses NaN, infinities and values whose microseconds fall outside a signed 64-bit count;
// nearbyint then rounds the rest to a whole microsecond.
Micros seconds_to_micros(double seconds) {
  const double us = seconds * 1e6;
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  // -2^63 itself passes, since it is the smallest signed 64-bit value.
  if (!std::isfinite(us) || us >= kLimit || us < -kLimit) {
    throw ValueError("number of seconds cannot be a duration: " + utils::shortest_real(seconds));
  }
  return Micros(static_cast<std::int64_t>(std::nearbyint(us)));
}

// Whitespace separates words. A backslash outside quotes takes the next character literally, and
// single quotes keep their contents literally. Pieces that touch join into one word, so a'b'"c"
// gives "abc". Empty or all-space text gives no words.
std::vector<std::string> split_shell_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // a word has begun (possibly still empty: '')
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (i < n) {
    const char c = text[i];
    if (is_space(c)) {
      // in_word, not word.empty(), decides, so that '' or "" yields an empty word instead of
      // nothing.
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) throw ValueError("word list ends with a lone backslash");
      word += text[i + 1];
      in_word = true;
      i += 2;
    } else if (c == '\'') {
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) throw ValueError("word list has an unclosed quote");
      word.append(text.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        const char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < n && (text[i + 1] == '"' || text[i + 1] == '\\')) {
          word += text[i + 1];
          i += 2;
        } else {
          word += d;
          ++i;
        }
      }
      if (!closed) throw ValueError("word list has an unclosed quote");
      in_word = true;
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// A set variable replaces the default list whole; set to empty text, it leaves no arguments.
std::vector<std::string> args_from_env(const utils::EnvLookup& env, std::string_view name,
                                       std::vector<std::string> default_words) {
  const std::optional<std::string> text = env(name);
  if (!text) return default_words;
  return split_shell_words(*text);
}

// A malformed variable aborts the whole parse with its own exception, so no partly filled settings
// are returned.
TaskSettings parse_task_settings(const utils::EnvLookup& env) {
  TaskSettings s;
  s.ANNOTATIONS_UPLOAD_BATCH_SIZE = count_setting(
      env, "QUELVORA_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", s.ANNOTATIONS_UPLOAD_BATCH_SIZE);
  s.ANNOTATIONS_UPLOAD_BATCH_INTERVAL =
      real_seconds_setting(env, "QUELVORA_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS",
                           s.ANNOTATIONS_UPLOAD_BATCH_INTERVAL);
  s.ANNOTATIONS_UPLOAD_QUEUE_SIZE = count_setting(
      env, "QUELVORA_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE", s.ANNOTATIONS_UPLOAD_QUEUE_SIZE);
  s.FRAME_DELAY_SYNC_INTERVAL = real_seconds_setting(
      env, "QUELVORA_TASK_FRAME_DELAY_SYNC_INTERVAL_SECONDS", s.FRAME_DELAY_SYNC_INTERVAL);
  s.FRAME_DELAY_SKIP =
      integer_seconds_setting(env, "QUELVORA_TASK_FRAME_DELAY_SKIP_SECONDS", s.FRAME_DELAY_SKIP);
  s.FRAME_DELAY_STOP =
      integer_seconds_setting(env, "QUELVORA_TASK_FRAME_DELAY_STOP_SECONDS", s.FRAME_DELAY_STOP);
  s.FRAME_DROP_CHANCE_UPDATE_INTERVAL =
      real_seconds_setting(env, "QUELVORA_TASK_FRAME_DROP_CHANCE_UPDATE_INTERVAL_SECONDS",
                           s.FRAME_DROP_CHANCE_UPDATE_INTERVAL);
  s.METRICS_UPLOAD_INTERVAL = real_seconds_setting(
      env, "QUELVORA_TASK_METRICS_UPLOAD_INTERVAL_SECONDS", s.METRICS_UPLOAD_INTERVAL);
  s.TIME_OF_DAY_REFRESH_INTERVAL = real_seconds_setting(
      env, "QUELVORA_TASK_TIME_OF_DAY_REFRESH_INTERVAL_SECONDS", s.TIME_OF_DAY_REFRESH_INTERVAL);
  s.TIME_OF_DAY_INACTIVE_WAIT_INTERVAL =
      real_seconds_setting(env, "QUELVORA_TASK_TIME_OF_DAY_INACTIVE_WAIT_INTERVAL_SECONDS",
                           s.TIME_OF_DAY_INACTIVE_WAIT_INTERVAL);
  s.TIME_OF_DAY_INACTIVE_MAX_WAIT =
      real_seconds_setting(env, "QUELVORA_TASK_TIME_OF_DAY_INACTIVE_MAX_WAIT_SECONDS",
                           s.TIME_OF_DAY_INACTIVE_MAX_WAIT);
  s.FFMPEG_GLOBAL_ARGS =
      args_from_env(env, "QUELVORA_FFMPEG_GLOBAL_ARGS", std::move(s.FFMPEG_GLOBAL_ARGS));
  s.FFMPEG_INPUT_ARGS =
      args_from_env(env, "QUELVORA_FFMPEG_INPUT_ARGS", std::move(s.FFMPEG_INPUT_ARGS));
  s.FFMPEG_OUTPUT_ARGS =
      args_from_env(env, "QUELVORA_FFMPEG_OUTPUT_ARGS", std::move(s.FFMPEG_OUTPUT_ARGS));
  return s;
}

const TaskSettings& task_settings() {
  static std::once_flag once;
  static const TaskSettings* settings = nullptr;  // leaked: read by task threads at exit
  static std::exception_ptr failure;
  // The failure is stored, not left to call_once, so the parse runs only once and every later call
  // rethrows the same exception instead of retrying.
  std::call_once(once, [] {
    try {
      settings = new TaskSettings(parse_task_settings(utils::process_env()));
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  return *settings;
}

}  // namespace quelvora_protocol
