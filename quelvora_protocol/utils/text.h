// Locale-independent text forms of numbers, random ids and ASCII case.
//
// Nothing here consults the C or C++ locale: a decimal point is always '.',
// and no digit grouping is ever inserted.
//
//  - shortest_real(x): the fewest significant digits that read back as
//    exactly x, always with a decimal point or an exponent. Plain notation
//    when 1e-4 <= |x| < 1e16, with at least one digit after the point
//    (1840.0 -> "1840.0", 0.02 -> "0.02", -1.0 -> "-1.0", 0.0001 ->
//    "0.0001"); exponent notation otherwise, with a signed exponent of at
//    least two digits (1e-07 -> "1e-07", 2.5e16 -> "2.5e+16"). Zero is "0.0"
//    ("-0.0" for negative zero); NaN is "nan", the infinities "inf" and
//    "-inf". Every finite result reads back (std::from_chars, strtod) as x.
//  - fixed(x, decimals): like printf("%.*f", decimals, x) in the "C" locale:
//    correctly rounded from the exact binary value, so 0.125 at 2 decimals is
//    "0.12" and 2.5 at 0 decimals is "2". A negative count counts as 0. NaN
//    and the infinities are "nan", "inf", "-inf".
//  - uuid4_hex(): a random version-4 UUID as 32 lower-case hex digits without
//    hyphens. Each thread draws from its own 64-bit Mersenne Twister seeded
//    from std::random_device (re-seeded in a forked child).
//  - to_lower_ascii(s): 'A'..'Z' lowered, every other byte unchanged.
//  - duration_text(d): a time span as H:MM:SS, the hours without leading
//    zeros and counted within the day, then ".ffffff" (six digits of
//    microseconds) only when there is a fraction of a second; from one day on
//    the whole days come first as "N day, " or "N days, ". A negative span is
//    a negative number of days and a non-negative remainder:
//    0 -> "0:00:00", 83.5 s -> "0:01:23.500000", 36 h -> "1 day, 12:00:00",
//    -0.5 s -> "-1 day, 23:59:59.500000". Defined for every value of the type.
//  - utf8_sequence(s): for a non-empty `s`, the length of the well-formed
//    UTF-8 sequence it starts with (shortest form, no surrogates, at most
//    U+10FFFF), or, negated, the length of its maximal invalid subpart (at
//    least 1: what one U+FFFD replaces).
//  - utf8_prefix_bytes(text, n): the number of leading bytes of `text` that
//    hold its first n code points (all of `text` when it has fewer); any byte
//    that starts no well-formed sequence is one code point on its own.
//
// Thread-safety: all functions are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace quelvora_protocol::utils {

std::string shortest_real(double x);
std::string fixed(double x, int decimals);
std::string uuid4_hex();
void append_uuid4_hex(std::string& out);  // the same 32 digits, appended to `out`
std::string to_lower_ascii(std::string_view s);
std::string duration_text(std::chrono::microseconds d);
int utf8_sequence(std::string_view s) noexcept;
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t max_code_points) noexcept;

}  // namespace quelvora_protocol::utils
