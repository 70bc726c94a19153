/*
 * Formats values as text: shortest round-trip reals that switch between positional and exponent
 * form, reals with a fixed number of decimals, random version-4 UUIDs as 32 hex digits, ASCII
 * lower-casing, durations as "[N day(s), ]H:MM:SS[.ffffff]", and UTF-8 checks used to cut text to
 * a number of code points. The only state is each thread's UUID generator, seeded on that thread's
 * first UUID and marked for reseeding in a forked child by a pthread_atfork handler registered on
 * the first seeding.
 */
#include "quelvora_protocol/utils/text.h"

#include <pthread.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

namespace quelvora_protocol::utils {
namespace {

std::string non_finite(double x) {
  // The sign of a NaN is dropped; infinities keep theirs.
  if (std::isnan(x)) return "nan";
  return x < 0 ? "-inf" : "inf";
}

}  // namespace

std::string shortest_real(double x) {
  if (!std::isfinite(x)) return non_finite(x);
  // Handled apart because the x < 0 test below is false for -0.0 and would lose its sign.
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";

  // The shortest round-trip digits, as "[-]d[.ddd]e<sign><exp>".
  std::array<char, 64> buf;
  // With a format and no precision, to_chars writes the shortest digits that read back as the same
  // double.
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x,
                                 std::chars_format::scientific);
  const std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  // Keeps only the mantissa digits, dropping the sign and the point: -1.25e+03 gives "125" with
  // exp 3.
  for (char c : sci.substr(0, e_pos)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  int exp = 0;
  const std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a leading '-' but not a '+', so a '+' is skipped first.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exp);

  std::string out = x < 0 ? "-" : "";
  // Positional form for exponents -4 to 15: 1234.5 (digits "12345", exp 3, int_len 4) gives
  // "1234.5"; 1e15 gives "1" with fifteen zeros and ".0"; 0.00012 (digits "12", exp -4) gives
  // "0.00012". Outside the range, 1e16 gives "1e+16" and 1.5e-7 gives "1.5e-07".
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits + std::string(int_len - digits.size(), '0') + ".0";
      } else {
        out += digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    } else {
      out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  const int abs_exp = exp < 0 ? -exp : exp;
  out += exp < 0 ? "e-" : "e+";
  // The exponent always has at least two digits.
  if (abs_exp < 10) out += '0';
  out += std::to_string(abs_exp);
  return out;
}

std::string fixed(double x, int decimals) {
  if (!std::isfinite(x)) return non_finite(x);
  // A negative count is treated as zero decimals; to_chars rounds to exactly that many.
  if (decimals < 0) decimals = 0;
  // Up to 309 integer digits, the sign, the point and the decimals.
  std::string buf(320 + static_cast<std::size_t>(decimals), '\0');
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x,
                                 std::chars_format::fixed, decimals);
  buf.resize(static_cast<std::size_t>(res.ptr - buf.data()));
  return buf;
}

namespace {

// Each thread's generator. A forked child must not repeat its parent's
// sequence: the thread that forked (the child's only thread) seeds again.
// Telling a child by its process id instead would cost a system call per id.
struct UuidSource {
  // False until this thread's engine is seeded, and again in a forked child.
  bool seeded = false;
  std::mt19937_64 engine;
};
thread_local UuidSource t_uuid_source;

// In the child the forking thread is the only thread, so clearing its flag is enough to force a
// fresh seed there.
void reseed_uuids_in_child() { t_uuid_source.seeded = false; }

}  // namespace

std::string uuid4_hex() {
  std::string out;
  append_uuid4_hex(out);
  return out;
}

void append_uuid4_hex(std::string& out) {
  UuidSource& source = t_uuid_source;
  if (!source.seeded) {
    // The static initialisation registers the fork handler once per process, on the first seeding
    // of any thread.
    static const int registered = pthread_atfork(nullptr, nullptr, reseed_uuids_in_child);
    (void)registered;
    std::random_device device;
    // Eight draws from random_device, mixed by seed_seq, seed the engine's whole state rather than
    // a single value.
    std::seed_seq seed{device(), device(), device(), device(),
                       device(), device(), device(), device()};
    source.engine.seed(seed);
    source.seeded = true;
  }
  std::uint64_t hi = source.engine();
  std::uint64_t lo = source.engine();
  // Bits 12-15 of hi become hex digit 13 of the 32, forced to 4; the top two bits of lo make digit
  // 17 one of 8, 9, a or b.
  hi = (hi & ~(std::uint64_t{0xF} << 12)) | (std::uint64_t{0x4} << 12);  // version 4
  lo = (lo & ~(std::uint64_t{0x3} << 62)) | (std::uint64_t{0x2} << 62);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[32];
  // Most significant nibble first, hi then lo, without hyphens.
  for (int i = 0; i < 16; ++i) {
    digits[i] = kHex[(hi >> (60 - 4 * i)) & 0xF];
    digits[16 + i] = kHex[(lo >> (60 - 4 * i)) & 0xF];
  }
  out.append(digits, sizeof digits);
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A-Z change; bytes 0x80 and up are left as they are, so UTF-8 text stays intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string duration_text(std::chrono::microseconds d) {
  constexpr std::int64_t kMicrosPerDay = std::int64_t{86400} * 1000000;
  const std::int64_t us = d.count();
  // Floor division by whole days; the remainder is taken first so that the
  // most negative value does not overflow.
  std::int64_t rem = us % kMicrosPerDay;
  std::int64_t days = us / kMicrosPerDay;
  // Moves a negative remainder into the previous day: -1 µs gives days -1 and rem 86399999999,
  // printed "-1 day, 23:59:59.999999".
  if (rem < 0) {
    rem += kMicrosPerDay;
    days -= 1;
  }
  const std::int64_t micros = rem % 1000000;
  const std::int64_t secs = rem / 1000000;
  char buf[96];
  int n = 0;
  if (days != 0) {
    const bool one = days == 1 || days == -1;
    n = std::snprintf(buf, sizeof buf, "%lld %s, ", static_cast<long long>(days),
                      one ? "day" : "days");
  }
  n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), "%lld:%02lld:%02lld",
                     static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                     static_cast<long long>(secs % 60));
  // The fraction appears only when nonzero: 90 s prints "0:01:30".
  if (micros != 0) {
    std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06lld",
                  static_cast<long long>(micros));
  }
  return buf;
}

// ---------------------------------------------------------------- UTF-8

int utf8_sequence(std::string_view s) noexcept {
  // Returns the length (1-4) of a well-formed sequence at the start of `s`, or -i when byte i is
  // missing or out of range: -1 for a bad lead byte, -2 for a lone "\xE2\x82". `s` must not be
  // empty.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  int len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are rejected because they only start overlong two-byte forms; 0xF5 and up fall
  // to the final else.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i < len; ++i) {
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    const auto b = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -i;
  }
  return len;
}

// Returns how many bytes the first max_code_points code points take, or text.size() when there are
// fewer; a malformed byte counts as one code point of one byte, and a well-formed sequence is
// never split.
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t max_code_points) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t pos = 0;
  std::size_t left = max_code_points;
  while (left > 0 && pos < size) {
    // Runs of ASCII, the common case, eight bytes at a time.
    if (left >= 8 && size - pos >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p + pos, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        pos += 8;
        left -= 8;
        continue;
      }
    }
    const int n = utf8_sequence(text.substr(pos));
    pos += static_cast<std::size_t>(n > 0 ? n : 1);
    --left;
  }
  return pos;
}

}  // namespace quelvora_protocol::utils
