// The settings of auto-annotation tasks, read once per process.
//
// Every task of the process shares one TaskSettings, computed from the
// environment at the library's first use and never changed afterwards. A
// task can also be given its own copy (tests shrink the intervals this way).
//
// Conversions of a set variable (an unset one takes the default):
//  - counts: a decimal integer, surrounding white space and a sign allowed;
//  - integer seconds: the same, then that many whole seconds;
//  - real seconds: a decimal real (fraction and exponent allowed), then the
//    nearest whole microsecond (an exact half goes to the even one);
//  - word lists: split by shell quoting rules (split_shell_words below); a
//    variable set to the empty text gives no words, not the default.
// A variable set to text its conversion does not take (the empty text
// included), a number of seconds too large for a duration, or a word list
// with an unclosed quote or a trailing lone backslash fails the load with a
// ValueError. No range is checked here: a zero or negative value loads, and
// the operations that cannot work with it refuse it when they are built.
//
// Thread-safety: everything here may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelvora_protocol/utils/env.h"

namespace quelvora_protocol {

// Durations of the task side: whole microseconds.
using Micros = std::chrono::microseconds;

struct TaskSettings {
  // Annotations buffered before an upload batch leaves.
  std::int64_t ANNOTATIONS_UPLOAD_BATCH_SIZE = 128;
  // Time after which a partial upload batch leaves.
  Micros ANNOTATIONS_UPLOAD_BATCH_INTERVAL = Micros(1'000'000);
  // Capacity of the upload pool's pending queue, in batches.
  std::int64_t ANNOTATIONS_UPLOAD_QUEUE_SIZE = 500;
  // Time after which a live stream's delay reference is taken again.
  Micros FRAME_DELAY_SYNC_INTERVAL = Micros(60'000'000);
  // Live-stream delay above which frames are skipped.
  Micros FRAME_DELAY_SKIP = Micros(30'000'000);
  // Live-stream delay above which the task stops; also the interval of the
  // upload watchdog.
  Micros FRAME_DELAY_STOP = Micros(300'000'000);
  // Update interval of a live stream's frame-drop chance.
  Micros FRAME_DROP_CHANCE_UPDATE_INTERVAL = Micros(5'000'000);
  // Period of the task's metrics uploads.
  Micros METRICS_UPLOAD_INTERVAL = Micros(5'000'000);
  // Period of the schedule refresher.
  Micros TIME_OF_DAY_REFRESH_INTERVAL = Micros(5'000'000);
  // Longest single sleep while a task waits for its schedule.
  Micros TIME_OF_DAY_INACTIVE_WAIT_INTERVAL = Micros(5'000'000);
  // How long a task waits for its schedule to become active.
  Micros TIME_OF_DAY_INACTIVE_MAX_WAIT = Micros(600'000'000);
  // Words of the ffmpeg command line: global options, options before the
  // input, options after the input.
  std::vector<std::string> FFMPEG_GLOBAL_ARGS{"-loglevel", "warning"};
  std::vector<std::string> FFMPEG_INPUT_ARGS{};
  std::vector<std::string> FFMPEG_OUTPUT_ARGS{"-write_index", "0"};
};

// The settings from `env`, in table order (the first failure is thrown and
// the later settings are not read): QUELVORA_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE,
// ..._BATCH_INTERVAL_SECONDS, ..._UPLOAD_QUEUE_SIZE,
// QUELVORA_TASK_FRAME_DELAY_SYNC_INTERVAL_SECONDS, ..._SKIP_SECONDS,
// ..._STOP_SECONDS, QUELVORA_TASK_FRAME_DROP_CHANCE_UPDATE_INTERVAL_SECONDS,
// QUELVORA_TASK_METRICS_UPLOAD_INTERVAL_SECONDS,
// QUELVORA_TASK_TIME_OF_DAY_REFRESH_INTERVAL_SECONDS,
// ..._INACTIVE_WAIT_INTERVAL_SECONDS, ..._INACTIVE_MAX_WAIT_SECONDS, then
// QUELVORA_FFMPEG_GLOBAL_ARGS, QUELVORA_FFMPEG_INPUT_ARGS,
// QUELVORA_FFMPEG_OUTPUT_ARGS.
TaskSettings parse_task_settings(const utils::EnvLookup& env);

// The process's task settings, read from the environment once; a failure is
// thrown to this call and again to every later one.
const TaskSettings& task_settings();

// Splits `text` into words as a POSIX shell would, without comments and
// without any expansion:
//  - blanks, tabs, carriage returns and line feeds separate words; runs of
//    them count as one, and white space at either end gives no word;
//  - outside quotes a backslash takes the next character literally;
//  - between single quotes every character is literal;
//  - between double quotes only \" and \\ are escapes; a backslash before
//    any other character stays in the word;
//  - touching quoted and unquoted pieces form one word (a'b c'd is "ab cd"),
//    and a quoted empty pair standing alone is an empty word.
// Throws ValueError for text that ends inside quotes or with a lone
// backslash outside quotes.
std::vector<std::string> split_shell_words(std::string_view text);

// The word list of environment variable `name`: `default_words` when it is
// unset, else its text split by split_shell_words (the empty text gives no
// words).
std::vector<std::string> args_from_env(const utils::EnvLookup& env, std::string_view name,
                                       std::vector<std::string> default_words);

// A number of seconds as the nearest whole number of microseconds (an exact
// half goes to the even one). Throws ValueError for NaN, the infinities and
// values a 64-bit count of microseconds cannot hold.
Micros seconds_to_micros(double seconds);

}  // namespace quelvora_protocol
