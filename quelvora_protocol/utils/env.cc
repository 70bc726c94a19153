/*
 * Implements the environment lookup and the strict parsers declared in env.h. Each parser trims
 * ASCII white space, then checks the whole text character by character, and only then converts it.
 * Every rejection goes through invalid(), which throws ValueError quoting the untrimmed input.
 */
#include "quelvora_protocol/utils/env.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "quelvora_protocol/utils/errors.h"
#include "quelvora_protocol/utils/text.h"

namespace quelvora_protocol::utils {
namespace {

// Returns a view into s, so s must outlive the result. An empty or all-space input gives an empty
// view, which the parsers then reject.
std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void invalid(std::string_view what, std::string_view text) {
  throw ValueError("invalid " + std::string(what) + ": '" + std::string(text) + "'");
}

}  // namespace

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The name is copied because a string_view need not be null-terminated; the value is copied
    // into a std::string before returning.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

long long parse_int_strict(std::string_view text) {
  std::string_view s = trim_ascii_space(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // This check comes after the sign is removed, so a lone '+' or '-' fails. A second sign, as in
  // '+-5', fails the digit loop.
  if (s.empty()) invalid("integer", text);
  for (char c : s) {
    if (!is_digit(c)) invalid("integer", text);
  }
  // Accumulate the magnitude as unsigned, saturating at 2^63; then apply the
  // sign. The test comes before the step, so the step never leaves 64 bits.
  constexpr unsigned long long kMaxMagnitude =
      static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1;
  unsigned long long magnitude = 0;
  for (char c : s) {
    const unsigned digit = static_cast<unsigned>(c - '0');
    // This is magnitude * 10 + digit > 2^63, rearranged so it cannot overflow. For example,
    // magnitude 922337203685477580 with digit 8 reaches exactly 2^63 and goes on. With digit 9 the
    // bound is 922337203685477579, so the value saturates.
    if (magnitude > (kMaxMagnitude - digit) / 10) {
      magnitude = kMaxMagnitude;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    // Only the negative side can use 2^63 exactly, as INT64_MIN; negating 2^63 as a long long
    // would not fit.
    return magnitude == kMaxMagnitude ? std::numeric_limits<long long>::min()
                                      : -static_cast<long long>(magnitude);
  }
  return magnitude >= kMaxMagnitude ? std::numeric_limits<long long>::max()
                                    : static_cast<long long>(magnitude);
}

double parse_real_strict(std::string_view text) {
  std::string_view s = trim_ascii_space(text);
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  // Digits, a point, an exponent and signs only: this rules out inf, nan and
  // hexadecimal forms, which std::from_chars would otherwise accept.
  if (s.empty() || s.find_first_not_of("0123456789.eE+-") != std::string_view::npos ||
      s.front() == '+' || (plus && s.front() == '-')) {
    invalid("real number", text);
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value,
                                         std::chars_format::general);
  // from_chars reports a result out of range, such as 1e400, through ec. It reports a partial
  // parse, such as '1.2.3', through end.
  if (ec != std::errc() || end != s.data() + s.size()) invalid("real number", text);
  return value;
}

bool parse_flag(const std::optional<std::string>& value, bool default_on) {
  const std::string lowered = to_lower_ascii(value ? *value : (default_on ? "true" : "false"));
  // The value is compared untrimmed after lower-casing, so ' true' is off.
  return lowered == "true" || lowered == "1" || lowered == "yes";
}

}  // namespace quelvora_protocol::utils
