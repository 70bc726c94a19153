// Reading settings from the environment.
//
// Settings are computed by pure functions of an EnvLookup, so tests pass a
// lambda over a map and production code passes process_env(). A lookup keeps
// "unset" (nullopt) apart from "set but empty" (""): several settings treat
// the two differently.
//
// The conversions are strict and locale-independent, and throw ValueError
// with a text that quotes the offending value:
//  - parse_int_strict: ASCII white space around the number is allowed, then
//    an optional '+' or '-' and one or more decimal digits, nothing else
//    ("", "abc", "60.5", "1e3", "1_000" and "0x10" fail). A value beyond the
//    64-bit range clamps to INT64_MAX / INT64_MIN instead of failing: these
//    settings are unbounded whole numbers, and a value too large to hold is
//    rejected (or accepted) by the range checks of the setting that reads
//    it, never by the conversion.
//  - parse_real_strict: the same trimming and optional '+', then a decimal
//    real number in plain or exponent form ("2", "-0.5", ".5", "1e3"); no
//    hexadecimal, no inf or nan. A value whose magnitude a double cannot
//    hold ("1e400", and "1e-400", which would silently become zero) fails.
//  - parse_flag: a flag is on exactly when its value, lower-cased, is "true",
//    "1" or "yes"; nothing is trimmed. An unset variable takes the default's
//    text ("true" or "false"); a variable that is set but empty is off, also
//    when the default is on.
//
// Thread-safety: all functions are thread-safe; process_env() reads the
// environment with getenv, so nothing may change the environment while it
// is used.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quelvora_protocol::utils {

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process environment: nullopt when unset, the value (maybe "") when set.
EnvLookup process_env();

inline std::optional<std::string> env_get(const EnvLookup& env, std::string_view name) {
  return env(name);
}

long long parse_int_strict(std::string_view text);
double parse_real_strict(std::string_view text);
bool parse_flag(const std::optional<std::string>& value, bool default_on);

}  // namespace quelvora_protocol::utils
