#include "quelvora_protocol/utils/video_metadata.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "quelvora/utils/redact.h"
#include "quelvora_protocol/utils/child_canceller.h"
#include "quelvora_protocol/utils/child_process.h"
#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/text.h"

namespace quelvora_protocol::utils {
namespace {

using json = nlohmann::json;

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------- UTF-8


struct Decoded {
  std::string text;             // well-formed UTF-8
  std::size_t characters = 0;   // code points in `text`
  std::size_t cut = 0;          // byte length of the first LOG_BUFFER_LIMIT code points
};

Decoded decode_utf8(std::string_view bytes, bool replace_invalid) {
  Decoded d;
  d.text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const int n = utf8_sequence(bytes.substr(i));
    if (n > 0) {
      d.text.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      if (!replace_invalid) {
        throw ValueError("output is not valid UTF-8: invalid byte 0x" +
                         std::string(1, "0123456789abcdef"[static_cast<unsigned char>(bytes[i]) >> 4]) +
                         std::string(1, "0123456789abcdef"[static_cast<unsigned char>(bytes[i]) & 15]) +
                         " at position " + std::to_string(i));
      }
      d.text.append(kReplacementCharacter);
      i += static_cast<std::size_t>(-n);
    }
    if (++d.characters == LOG_BUFFER_LIMIT) d.cut = d.text.size();
  }
  return d;
}

// ------------------------------------------------------------ converters

std::optional<long long> parse_int_text(std::string_view text) {
  text = trim_ascii_space(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
  }
  // Accumulate negatively so that the most negative value fits.
  long long value = 0;
  for (char c : text) {
    if (value < (std::numeric_limits<long long>::min() + (c - '0')) / 10) return std::nullopt;
    value = value * 10 - (c - '0');
  }
  if (!negative) {
    if (value == std::numeric_limits<long long>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

// A decimal text beyond a double's range: infinity when its magnitude is too
// large, zero when too small, with its sign.
double out_of_range_real(std::string_view digits, bool negative) {
  long long exponent = 0;
  if (const auto e = digits.find_first_of("eE"); e != std::string_view::npos) {
    // An exponent beyond 64 bits only says which way the value left the
    // range: saturate it, far enough from the limits that adding the digits'
    // own position cannot overflow.
    constexpr long long kSaturated = std::numeric_limits<long long>::max() / 2;
    const std::string_view exponent_text = digits.substr(e + 1);
    exponent = parse_int_text(exponent_text)
                   .value_or(exponent_text.starts_with('-') ? -kSaturated : kSaturated);
    exponent = std::clamp(exponent, -kSaturated, kSaturated);
    digits = digits.substr(0, e);
  }
  // Decimal position of the first non-zero digit relative to the point.
  const auto point = std::min(digits.find('.'), digits.size());
  const auto first = digits.find_first_not_of("0.");
  const long long lead = first == std::string_view::npos
                             ? 0
                             : (first < point ? static_cast<long long>(point - first)
                                              : -static_cast<long long>(first - point - 1));
  const double magnitude = lead + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

std::optional<double> parse_real_text(std::string_view text) {
  text = trim_ascii_space(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const std::string word = to_lower_ascii(text);
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  // Digits with an optional point and exponent only: from_chars would also
  // take words such as "infinity" and "nan(...)".
  if (text.empty() || !(is_digit(text[0]) || text[0] == '.')) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                         std::chars_format::general);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return out_of_range_real(text, negative);
  if (ec != std::errc()) return std::nullopt;
  return negative ? -value : value;
}

// ------------------------------------------------------------- the report

const json* member(const json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// ------------------------------------------------------------- the prober

std::vector<std::string> ffprobe_command(const std::string& video_input) {
  return {"ffprobe",
          "-i",
          video_input,
          "-hide_banner",
          "-v",
          "warning",
          "-select_streams",
          "v",
          "-show_entries",
          "stream=index,width,height:format=format_name,duration",
          // A value the prober does not know is written as "N/A" rather than
          // left out: a live source then reports "duration": "N/A".
          "-show_optional_fields",
          "always",
          "-of",
          "json"};
}

bool is_shell_safe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<long long> _to_int(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case json::value_t::number_integer:
      return value.get<long long>();
    case json::value_t::number_unsigned: {
      const auto u = value.get<unsigned long long>();
      if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
      return static_cast<long long>(u);
    }
    case json::value_t::number_float: {
      const double d = std::trunc(value.get<double>());
      // The range test also refuses infinity and NaN.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
      return static_cast<long long>(d);
    }
    case json::value_t::string:
      return parse_int_text(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

std::optional<double> _to_float(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return value.get<double>();
    case json::value_t::string:
      return parse_real_text(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

std::string report_value_text(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::number_integer:
      return std::to_string(value.get<long long>());
    case json::value_t::number_unsigned:
      return std::to_string(value.get<unsigned long long>());
    case json::value_t::number_float:
      return shortest_real(value.get<double>());
    case json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case json::value_t::null:
      return "None";
    default:
      return value.dump();
  }
}

std::string _format_ffprobe_output_log(std::string_view output, bool replace_invalid) {
  if (output.empty()) return {};
  Decoded d = decode_utf8(output, replace_invalid);
  if (d.characters <= LOG_BUFFER_LIMIT) return std::move(d.text);
  d.text.resize(d.cut);
  return d.text + "... (truncated, total " + std::to_string(output.size()) + " bytes)";
}

std::string shell_join(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line += ' ';
    bool safe = !word.empty();
    for (char c : word) safe = safe && is_shell_safe(c);
    if (safe) {
      line += word;
      continue;
    }
    line += '\'';
    for (char c : word) {
      if (c == '\'') {
        line += "'\"'\"'";
      } else {
        line += c;
      }
    }
    line += '\'';
  }
  return line;
}

// ------------------------------------------------------------- the record

VideoMetadata::VideoMetadata(Logger& logger) : _logger(&logger) {}

void VideoMetadata::set_highest_resolution_stream_index(const json& value) {
  const auto index = _to_int(value);
  // An index beyond int is refused, not cut: cut, it would name another
  // stream to the media child.
  if (index && *index >= 0 && *index <= std::numeric_limits<int>::max()) {
    highest_resolution_stream_index = static_cast<int>(*index);
  } else {
    _logger->warning("Invalid stream index value: " + report_value_text(value));
  }
}

void VideoMetadata::set_width(const json& value) {
  const auto w = _to_int(value);
  if (w && *w > 0) {
    width = *w;
  } else {
    _logger->warning("Invalid width value: " + report_value_text(value));
  }
}

void VideoMetadata::set_height(const json& value) {
  const auto h = _to_int(value);
  if (h && *h > 0) {
    height = *h;
  } else {
    _logger->warning("Invalid height value: " + report_value_text(value));
  }
}

void VideoMetadata::set_duration_seconds(const json& value) {
  if (value.is_string() && value.get_ref<const std::string&>() == "N/A") {
    duration_seconds = -1.0;
    return;
  }
  const auto d = _to_float(value);
  if (d && *d >= 0.0) {  // NaN fails the comparison
    duration_seconds = *d;
  } else {
    _logger->warning("Invalid duration value: " + report_value_text(value));
  }
}

VideoMetadata VideoMetadata::from_ffprobe_output(std::string_view output, Logger& logger) {
  VideoMetadata metadata(logger);
  json report;
  try {
    report = json::parse(output);
  } catch (const json::exception& e) {
    throw ValueError(std::string("ffprobe output is not valid JSON: ") + e.what());
  }
  if (!report.is_object()) throw ValueError("ffprobe output is not a JSON object");

  const json no_streams = json::array();
  const json* streams = member(report, "streams");
  if (streams == nullptr) streams = &no_streams;
  if (!streams->is_array()) throw ValueError("ffprobe output: \"streams\" is not an array");

  const json zero = 0;
  std::optional<unsigned __int128> max_resolution;
  for (const json& stream : *streams) {
    if (!stream.is_object()) throw ValueError("ffprobe output: a stream is not an object");
    const json* width_raw = member(stream, "width");
    const json* height_raw = member(stream, "height");
    if (width_raw == nullptr) width_raw = &zero;
    if (height_raw == nullptr) height_raw = &zero;
    const long long w = _to_int(*width_raw).value_or(0);
    const long long h = _to_int(*height_raw).value_or(0);
    if (w <= 0 || h <= 0) {
      logger.warning("Invalid width and/or height values: " + report_value_text(*width_raw) +
                     ", " + report_value_text(*height_raw));
      continue;
    }
    const auto resolution = static_cast<unsigned __int128>(w) * static_cast<unsigned __int128>(h);
    if (!max_resolution || resolution > *max_resolution) {
      max_resolution = resolution;
      const json* index = member(stream, "index");
      metadata.set_highest_resolution_stream_index(index != nullptr ? *index : zero);
      metadata.set_width(w);
      metadata.set_height(h);
    }
  }

  const json no_format = json::object();
  const json* format = member(report, "format");
  if (format == nullptr) format = &no_format;
  if (!format->is_object()) throw ValueError("ffprobe output: \"format\" is not an object");
  const json* format_name = member(*format, "format_name");
  const bool dash = format_name != nullptr && format_name->is_string() &&
                    format_name->get_ref<const std::string&>() == "dash";
  if (const json* duration = member(*format, "duration")) {
    metadata.set_duration_seconds(*duration);
  } else {
    metadata.set_duration_seconds(dash ? "N/A" : "");
  }
  return metadata;
}

// -------------------------------------------------------------- the probe

namespace {

struct ProbeStartedHook {
  std::mutex mu;
  std::function<void(const ChildProcess&)> hook;  // guarded by mu
};

ProbeStartedHook& probe_started_hook() {
  static auto* h = new ProbeStartedHook;  // never destroyed: probes may run at exit
  return *h;
}

void run_probe_started_hook(const ChildProcess& prober) {
  std::function<void(const ChildProcess&)> hook;
  {
    std::lock_guard<std::mutex> lock(probe_started_hook().mu);
    hook = probe_started_hook().hook;
  }
  if (hook) hook(prober);
}

}  // namespace

namespace testing_hooks {

void set_probe_started_hook(std::function<void(const ChildProcess&)> hook) {
  std::lock_guard<std::mutex> lock(probe_started_hook().mu);
  probe_started_hook().hook = std::move(hook);
}

}  // namespace testing_hooks

VideoMetadata get_video_metadata(const std::string& video_input,
                                 quelvora::utils::logging::Logger& logger,
                                 std::chrono::duration<double> timeout, ChildCanceller* canceller) {
  const std::vector<std::string> command = ffprobe_command(video_input);
  // The address may carry credentials (scheme://user:password@host): the
  // line shows it without them; the prober gets it unchanged.
  std::vector<std::string> shown;
  shown.reserve(command.size());
  for (const std::string& word : command) shown.push_back(quelvora::utils::redact_url_credentials(word));
  logger.debug("Starting subprocess: " + shell_join(shown));

  ChildProcess prober(command, {.stdout_stream = ChildProcess::Stream::kPipe,
                                .stderr_stream = ChildProcess::Stream::kPipe});
  run_probe_started_hook(prober);
  std::optional<ChildCanceller::Tracking> tracking;
  if (canceller) tracking.emplace(canceller->track(prober));
  std::string out, err;
  std::optional<int> status = prober.communicate(out, err, timeout);
  if (!status) {
    const double seconds = timeout.count();
    if (seconds == std::floor(seconds) && std::abs(seconds) < 1e15) {
      logger.error("Killing ffprobe process after %s sec timeout", static_cast<long long>(seconds));
    } else {
      logger.error("Killing ffprobe process after %s sec timeout", seconds);
    }
    prober.kill();
    // Everything read before the limit is kept; the rest follows.
    status = prober.communicate(out, err, std::nullopt);
  }
  logger.debug("ffprobe finished with return code " + std::to_string(*status));

  logger.debug("ffprobe stdout: " + _format_ffprobe_output_log(out));
  std::string diagnostics = _format_ffprobe_output_log(err, /*replace_invalid=*/true);
  // The prober echoes the address in its diagnostics: hide its credentials
  // there too (the same masking as the relay of ffmpeg's messages).
  diagnostics = quelvora::utils::replace_texts(diagnostics,
                                               quelvora::utils::url_credential_replacements(video_input));
  if (!diagnostics.empty()) logger.warning("ffprobe stderr: " + diagnostics);

  // Cancelled whatever the status: a prober that had exited by the time it
  // was tracked was not killed, and its report must not start anything.
  if (canceller && canceller->cancelled()) throw RuntimeError("ffprobe was stopped before it finished");
  if (*status != 0) throw RuntimeError("ffprobe failed with non-zero exit code: " + std::to_string(*status));
  return VideoMetadata::from_ffprobe_output(out, logger);
}

}  // namespace quelvora_protocol::utils
