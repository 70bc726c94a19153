// VideoMetadata, the record of what the media probe learns about one video
// file or stream, and get_video_metadata, the probe.
//
// The record holds the report index of the video stream with the largest
// picture (width x height; the first one on a tie), that stream's width and
// height, and the duration in seconds, where exactly -1.0 marks a stream
// without a duration (the prober said "N/A", or the format is "dash" and no
// duration was reported). Values are accepted by rules, not trusted: each
// setter converts its argument tolerantly and stores it only when it passes
// its test (0 <= index <= INT_MAX, width and height > 0, duration >= 0 or the
// text "N/A"); otherwise it writes one warning through the record's logger and
// keeps the previous value. Bad values in a report therefore cost warnings,
// never a failure; only a report that is not JSON, or not an object with
// "streams" an array of objects and "format" an object, raises ValueError.
//
// get_video_metadata(video_input, logger) runs the prober ("ffprobe", found
// through the search path, started without a shell, standard input
// /dev/null) on the media address, reads its standard output and standard
// error together, gives it FFPROBE_METADATA_TIMEOUT_SECONDS, kills it when
// that passes, logs the command line, exit status and outputs, and returns
// the record built from the JSON report, or raises. The prober is asked to
// write the values it does not know ("-show_optional_fields always"): a live
// source's report then holds "duration": "N/A", where it would otherwise
// hold no duration at all and read as a 0-second file. The report's
// credentials: the diagnostics show the address as redact.h's
// url_credential_replacements() masks it. Failures:
//  - the start error (FileNotFoundError when there is no prober) after only
//    the "Starting subprocess: " line;
//  - RuntimeError("ffprobe failed with non-zero exit code: N") for a prober
//    that failed (N is -9 after the kill);
//  - ValueError for a standard output that is not UTF-8 or not a report.
// The prober's standard error is diagnostics, which can echo remote content:
// bytes in it that are not UTF-8 show as U+FFFD in the warning line instead
// of failing the probe. When the call returns or raises, the prober has
// ended and been collected.
//
// Thread-safety: the record holds no lock and belongs to one thread. Probes
// on different threads are independent (each runs its own child).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quelvora/utils/logging.h"

namespace quelvora_protocol::utils {

class ChildCanceller;
class ChildProcess;

inline constexpr int FFPROBE_METADATA_TIMEOUT_SECONDS = 60;
// The most characters of one output that a log line shows.
inline constexpr std::size_t LOG_BUFFER_LIMIT = 5120;

class VideoMetadata {
 public:
  using Logger = quelvora::utils::logging::Logger;

  // Fields 0, 0, 0 and 0.0; `logger` must outlive the record's setter calls.
  explicit VideoMetadata(Logger& logger);

  // Each takes any report value; a C++ number or text converts implicitly.
  void set_highest_resolution_stream_index(const nlohmann::json& value);
  void set_width(const nlohmann::json& value);
  void set_height(const nlohmann::json& value);
  void set_duration_seconds(const nlohmann::json& value);

  // Builds a record from the prober's whole JSON report. Throws ValueError
  // for a malformed report; warnings already written stay written.
  static VideoMetadata from_ffprobe_output(std::string_view output, Logger& logger);

  // At most INT_MAX: the media child addresses a stream by an int index.
  int highest_resolution_stream_index = 0;
  long long width = 0;
  long long height = 0;
  double duration_seconds = 0.0;
  Logger* _logger;  // not owned
};

// Converters of report values: the number a value stands for, or nullopt.
// Whole numbers: integers; true/false as 1/0; reals cut toward zero (not
// infinite or NaN); texts of an optional sign and decimal digits with blanks
// around. Reals: numbers; true/false; decimal texts with an optional point
// and exponent, and inf/infinity/nan in any case with an optional sign.
std::optional<long long> _to_int(const nlohmann::json& value);
std::optional<double> _to_float(const nlohmann::json& value);

// The plain text form of a report value in a warning: a text unchanged, an
// integer in decimal, a real as the shortest text that reads back, true and
// false as True and False, null as None, arrays and objects as JSON.
std::string report_value_text(const nlohmann::json& value);

// The text a log line shows for one collected output: empty for nothing,
// the decoded text when it has at most LOG_BUFFER_LIMIT characters, else its
// first LOG_BUFFER_LIMIT characters and "... (truncated, total <bytes>
// bytes)". Bytes that are not UTF-8 throw ValueError, or, with
// `replace_invalid`, show as U+FFFD (one per maximal invalid subsequence).
std::string _format_ffprobe_output_log(std::string_view output, bool replace_invalid = false);

// The words of a command joined into one line for a POSIX shell: safe words
// bare, the empty word as '', any other word in single quotes.
std::string shell_join(const std::vector<std::string>& words);

// The probe. `timeout` exists for tests; its whole seconds are what the
// time-out line shows. With `canceller`, the prober is tracked by it while
// it runs: a cancel() kills it. Once the prober has been collected, a
// canceller cancelled at any time until then makes the probe raise
// RuntimeError("ffprobe was stopped before it finished"), whatever the
// prober's exit status: a prober that had already exited when it was
// tracked escaped the kill, but its caller must not go on either.
VideoMetadata get_video_metadata(
    const std::string& video_input, quelvora::utils::logging::Logger& logger,
    std::chrono::duration<double> timeout = std::chrono::seconds(FFPROBE_METADATA_TIMEOUT_SECONDS),
    ChildCanceller* canceller = nullptr);

namespace testing_hooks {
// A seam for tests of the window between the prober's start and its
// tracking by the canceller: every probe calls it there, on the probing
// thread, with the prober, so that a test can hold the thread until the
// prober has exited. Empty (the default): nothing is called.
void set_probe_started_hook(std::function<void(const ChildProcess&)> hook);
}  // namespace testing_hooks

}  // namespace quelvora_protocol::utils
