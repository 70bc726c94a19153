/*
 * Writes log records to standard error through a leaked spdlog logger, and renders printf-style
 * templates with a renderer of its own. A Logger filters by its own level, or, when that is 0, by
 * the shared logger()'s level, which is read from LOG_LEVEL at first use. emit() hands a Record to
 * every registered CaptureSink, then writes the message with the thread's request ids and any
 * traceback appended. Failed writes go to report_failure. A template error never throws: the
 * template is logged with the error and its arguments appended.
 */
#include "quelvora/utils/logging.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "quelvora/utils/errors.h"
#include "quelvora/utils/redact.h"
#include "quelvora/utils/threads.h"

namespace quelvora::utils::logging {

namespace {

// ---------------------------------------------------------------------------
// Levels

spdlog::level::level_enum to_spdlog(Level level) noexcept {
  // fatal maps to critical, and a value outside the enum falls through to critical too.
  switch (level) {
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warning: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::fatal: return spdlog::level::critical;
  }
  return spdlog::level::critical;
}

Level initial_level() noexcept {
  // Matched case-insensitively. An unset or unknown value, such as "verbose", leaves info.
  const char* v = std::getenv("LOG_LEVEL");
  if (v == nullptr) return Level::info;
  return level_from_name(v).value_or(Level::info);
}

// ---------------------------------------------------------------------------
// Output

std::atomic<bool> g_raise_exceptions{true};
std::atomic<bool> g_test_failing_sink{false};

// The message of the record this thread is writing, for the failure report
// (empty when none).
thread_local std::string_view t_writing;

// Continues after partial writes and retries on EINTR. Any other error drops the rest silently,
// since nothing is left to report it to.
void write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Called for every failed write of the output. Never logs (the output is what
// failed) and never throws.
void report_failure(std::string_view reason) noexcept {
  if (!g_raise_exceptions.load(std::memory_order_relaxed)) return;
  try {
    // Building the report may throw on allocation; the handler then writes the fixed header alone.
    std::string text = "--- Logging error ---\n";
    text.append(reason);
    text += "\n";
    // t_writing covers only the message part of the line, without request ids or traceback.
    if (!t_writing.empty()) {
      text += "Message: ";
      text += t_writing;
      text += "\n";
    }
    write_all(STDERR_FILENO, text);
  } catch (...) {
    write_all(STDERR_FILENO, "--- Logging error ---\n");
  }
}

// Standard error through write(2): one call per record, so concurrent
// processes sharing the stream do not interleave within a line, no stdio
// buffer to lose at _exit, and a failed write is seen (stdio's stderr sink
// ignores it).
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // base_sink holds its mutex around this call, so records from threads of this process never
  // interleave. A thrown spdlog_ex is caught by spdlog::logger and passed to the error handler
  // installed in backend().
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (g_test_failing_sink.load(std::memory_order_relaxed)) {
      throw spdlog::spdlog_ex("write to standard error failed (test failure)");
    }
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const char* p = formatted.data();
    size_t left = formatted.size();
    // A short write resumes at p, and EINTR retries the same bytes. Other errors put errno into
    // the exception.
    while (left > 0) {
      const ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw spdlog::spdlog_ex("write to standard error failed", errno);
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // Nothing is buffered: sink_it_ has written each record by the time it returns, so
  // flush_on(warn) costs nothing.
  void flush_() override {}
};

// The spdlog logger behind every Logger. Leaked: threads may log during static
// destruction.
spdlog::logger& backend() {
  static spdlog::logger* const lg = [] {
    auto sink = std::make_shared<StderrSink>();
    auto* l = new spdlog::logger("quelvora", std::move(sink));
    l->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "[%Y-%m-%dT%H:%M:%S.%fZ] [%l] [%t] %v", spdlog::pattern_time_type::utc));
    l->set_level(spdlog::level::trace);  // Logger does the filtering
    l->flush_on(spdlog::level::warn);
    // Routes sink and formatter exceptions to report_failure instead of letting them escape log().
    l->set_error_handler([](const std::string& reason) { report_failure(reason); });
    return l;
  }();
  return *lg;
}

// ---------------------------------------------------------------------------
// Per-thread context. The holder marks itself dead when the thread's storage
// is destroyed, so a record written by a later thread-exit destructor simply
// has no context instead of reading a destroyed string.

thread_local bool t_context_dead = false;

// Its destructor runs at thread exit and sets t_context_dead. That flag is a plain bool with
// nothing to destroy, so it can still be read afterwards.
struct Context {
  std::string req_id;
  std::string orig_req_id;
  ~Context() { t_context_dead = true; }
};

thread_local Context t_context;

Context* context() noexcept { return t_context_dead ? nullptr : &t_context; }

// ---------------------------------------------------------------------------
// Capture sinks: a leaked registry; the count lets emit() skip building a
// Record when nobody captures.

struct CaptureRegistry {
  // Guards sinks and is held while emit() delivers a record, so a CaptureSink cannot leave
  // mid-delivery.
  std::mutex mu;
  std::vector<CaptureSink*> sinks;  // guarded by mu
  // Mirrors sinks.size(), letting emit() test for "no sinks" without taking mu.
  std::atomic<int> count{0};
};

CaptureRegistry& captures() {
  static CaptureRegistry* const r = new CaptureRegistry();
  return *r;
}

// The full name of a named thread ("MainThread" on the main thread), else the
// name the OS knows.
std::string thread_name() {
  std::string full = quelvora::utils::current_thread_name();
  if (!full.empty()) return full;
  char buf[64] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

std::string traceback_text() {
  std::exception_ptr e = std::current_exception();
  // With no exception being handled, the traceback is this fixed text.
  if (!e) return "NoneType: None\n";
  return quelvora::format_exception(e);
}

// ---------------------------------------------------------------------------
// Rendering

[[noreturn]] void bad(const std::string& what) { throw fmt::format_error(what); }

// A real number as the shortest text that reads back, always recognisable as
// a real: "1.0", "1.5", "0.0001", "1e+16", "1.5e-05".
std::string real_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific form with no precision gives the shortest digits that read back: 1.5 becomes
  // "1.5e+00". The sign is peeled off, the digits are joined without the point, and the exponent
  // picks plain or exponent notation.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // Skips a '+' after 'e', which from_chars does not accept.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  const int n = static_cast<int>(digits.size());
  // Plain notation for exponents -4 to 15. For 1.0: digits "1", point 1 >= n, giving "1.0". For
  // 0.0001: point -3, giving "0." plus three zeros plus "1".
  if (exp >= -4 && exp < 16) {
    const int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out += digits;
    } else if (point >= n) {
      out += digits;
      out.append(static_cast<size_t>(point - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(point));
      out += '.';
      out += digits.substr(static_cast<size_t>(point));
    }
    return out;
  }
  // At least two exponent digits: 1e16 gives "1e+16", and 1.5e-05 (digits "15", exp -5) gives
  // "1.5e-05".
  out += digits[0];
  if (n > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exp < 0 ? "e-" : "e+";
  const int a = exp < 0 ? -exp : exp;
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

std::string arg_text(const detail::Arg& a) {
  switch (a.kind) {
    // An Int that carries text (a bool) prints that text, so true reads "True".
    case detail::Arg::Kind::Int: return a.s.empty() ? std::to_string(a.i) : a.s;
    case detail::Arg::Kind::UInt: return std::to_string(a.u);
    case detail::Arg::Kind::Real: return real_text(a.d);
    case detail::Arg::Kind::Text: return a.s;
  }
  return {};
}

const char* kind_name(const detail::Arg& a) {
  switch (a.kind) {
    case detail::Arg::Kind::Int:
    case detail::Arg::Kind::UInt: return "an integer";
    case detail::Arg::Kind::Real: return "a real";
    case detail::Arg::Kind::Text: return "text";
  }
  return "?";
}

bool is_number(const detail::Arg& a) { return a.kind != detail::Arg::Kind::Text; }

double as_real(const detail::Arg& a) {
  switch (a.kind) {
    case detail::Arg::Kind::Int: return static_cast<double>(a.i);
    case detail::Arg::Kind::UInt: return static_cast<double>(a.u);
    default: return a.d;
  }
}

// One parsed conversion: "%" [N$] [flags] [width|*] [.precision|.*] [length] type.
struct Spec {
  // Flag characters in template order, plus a '-' added for a negative '*' width.
  std::string flags;
  std::string width;      // digits, or empty
  std::string precision;  // digits, or empty
  bool has_precision = false;
  char type = 0;
};

class Renderer {
 public:
  // Holds a view of the template and a reference to args, so both must outlive the Renderer.
  // render() builds and runs it within one call.
  Renderer(std::string_view tmpl, const std::vector<detail::Arg>& args) : t_(tmpl), args_(args) {}

  std::string run() {
    std::string out;
    out.reserve(t_.size() + 16 * args_.size());
    size_t i = 0;
    // Copies literal text up to each '%', then conversion() consumes the whole spec and returns
    // where to resume.
    while (i < t_.size()) {
      const size_t pct = t_.find('%', i);
      if (pct == std::string_view::npos) {
        out.append(t_.substr(i));
        break;
      }
      out.append(t_.substr(i, pct - i));
      i = conversion(pct, out);
    }
    return out;
  }

 private:
  const detail::Arg& next_arg() {
    // Conversions without N$ take arguments in turn, and running out throws. Arguments left over
    // are ignored.
    if (next_ >= args_.size()) bad("not enough arguments for format string");
    return args_[next_++];
  }

  // Reads a '*' width or precision from the arguments.
  long long star_value() {
    const detail::Arg& a = next_arg();
    // A signed integer is taken as is, and an unsigned one only up to 1000000. Anything else
    // throws.
    if (a.kind == detail::Arg::Kind::Int) return a.i;
    if (a.kind == detail::Arg::Kind::UInt && a.u <= 1000000) return static_cast<long long>(a.u);
    bad("* wants an integer");
  }

  size_t digits(size_t i, std::string& into) const {
    while (i < t_.size() && t_[i] >= '0' && t_[i] <= '9') into += t_[i++];
    return i;
  }

  // Renders the conversion starting at the '%' at `i`; returns the index after it.
  size_t conversion(size_t pct, std::string& out) {
    size_t i = pct + 1;
    if (i >= t_.size()) bad("incomplete format");
    Spec spec;
    const detail::Arg* arg = nullptr;

    // Positional argument "N$".
    {
      std::string num;
      const size_t j = digits(i, num);
      // Digits count as a position only when '$' follows. Otherwise i stays put and they are read
      // again as flags and width, so "%05d" gives flag '0' and width "5".
      if (!num.empty() && j < t_.size() && t_[j] == '$') {
        const unsigned long idx = std::stoul(num);
        // Positions are 1-based: "%2$s" takes args_[1]. A positional conversion leaves next_
        // unchanged.
        if (idx == 0 || idx > args_.size()) bad("argument index out of range");
        arg = &args_[idx - 1];
        i = j + 1;
      }
    }
    while (i < t_.size() && std::strchr("-+ #0", t_[i]) != nullptr && t_[i] != '\0') spec.flags += t_[i++];
    // A negative '*' width becomes the '-' flag, so -5 means left-justify in 5 columns.
    if (i < t_.size() && t_[i] == '*') {
      long long w = star_value();
      if (w < 0) {
        spec.flags += '-';
        w = -w;
      }
      spec.width = std::to_string(w);
      ++i;
    } else {
      i = digits(i, spec.width);
    }
    // A '.' with no digits means precision zero. A negative '*' precision counts as none.
    if (i < t_.size() && t_[i] == '.') {
      spec.has_precision = true;
      ++i;
      if (i < t_.size() && t_[i] == '*') {
        const long long p = star_value();
        if (p < 0) spec.has_precision = false;
        else spec.precision = std::to_string(p);
        ++i;
      } else {
        i = digits(i, spec.precision);
      }
    }
    while (i < t_.size() && std::strchr("hlLqjzt", t_[i]) != nullptr && t_[i] != '\0') ++i;
    // Length modifiers were skipped just above, so the argument's own kind decides how it prints.
    // Reaching the end before a type character is an error.
    if (i >= t_.size()) bad("incomplete format");
    spec.type = t_[i++];
    if (spec.type == '%') {
      out += '%';
      return i;
    }
    if (arg == nullptr) arg = &next_arg();
    format_one(spec, *arg, out);
    return i;
  }

  // Rebuilds a spec for fmt::sprintf with no length modifier; flags "-", width "8", precision "2"
  // and type 'f' give "%-8.2f".
  static std::string mini(const Spec& spec, char type) {
    std::string m = "%";
    m += spec.flags;
    m += spec.width;
    if (spec.has_precision) {
      m += '.';
      m += spec.precision.empty() ? "0" : spec.precision;
    }
    m += type;
    return m;
  }

  // Only '-' applies to text ("%05s" pads with spaces, as for any text).
  static void text(const Spec& spec, const std::string& value, std::string& out) {
    Spec t = spec;
    t.flags = spec.flags.find('-') != std::string::npos ? "-" : "";
    out += fmt::sprintf(mini(t, 's'), value);
  }

  void format_one(const Spec& spec, const detail::Arg& a, std::string& out) {
    using K = detail::Arg::Kind;
    switch (spec.type) {
      case 'd':
      case 'i':
      case 'u':
        // Ints print with d and UInts with u whichever of d, i, u was asked, so %u of -1 prints
        // "-1".
        if (a.kind == K::Int) {
          out += fmt::sprintf(mini(spec, 'd'), a.i);
        } else if (a.kind == K::UInt) {
          out += fmt::sprintf(mini(spec, 'u'), a.u);
        } else if (a.kind == K::Real) {
          // Reals are truncated toward zero, so 2.7 prints "2" and -2.7 prints "-2".
          if (!std::isfinite(a.d)) bad("cannot convert " + real_text(a.d) + " to an integer");
          const double t = std::trunc(a.d) + 0.0;  // + 0.0 turns -0.0 into 0.0
          // Below about 9.2e18 the value fits a long long. Larger ones, such as 1e19, go through
          // "%.0f" with the same flags and width, printing every digit.
          if (std::fabs(t) < 9.2e18) {
            out += fmt::sprintf(mini(spec, 'd'), static_cast<long long>(t));
          } else {
            Spec whole = spec;
            whole.has_precision = true;
            whole.precision = "0";
            out += fmt::sprintf(mini(whole, 'f'), t);
          }
        } else {
          bad(std::string("%") + spec.type + " format: a number is required, not text");
        }
        return;
      case 'x':
      case 'X':
      case 'o':
        // Hex and octal take integers only; a real throws instead of being truncated as with %d.
        if (a.kind == K::Int) {
          out += fmt::sprintf(mini(spec, spec.type), a.i);
        } else if (a.kind == K::UInt) {
          out += fmt::sprintf(mini(spec, spec.type), a.u);
        } else {
          bad(std::string("%") + spec.type + " format: an integer is required, not " + kind_name(a));
        }
        return;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
        if (!is_number(a)) bad(std::string("%") + spec.type + " format: a number is required, not text");
        out += fmt::sprintf(mini(spec, spec.type), as_real(a));
        return;
      case 'c':
        // Takes an Int from 1 to 127, printed as that character, or one-character text. Either is
        // padded like text.
        if (a.kind == K::Int && a.i > 0 && a.i < 128) {
          text(spec, std::string(1, static_cast<char>(a.i)), out);
        } else if (a.kind == K::Text && a.s.size() == 1) {
          text(spec, a.s, out);
        } else {
          bad("%c requires a character");
        }
        return;
      case 's':
        text(spec, arg_text(a), out);
        return;
      case 'r':
        // Wraps text in single quotes without escaping. Numbers print as they do for %s.
        text(spec, a.kind == K::Text ? "'" + a.s + "'" : arg_text(a), out);
        return;
      default: {
        // The code is shown in hex, taken as unsigned so bytes above 127 do not print negative.
        const unsigned char c = static_cast<unsigned char>(spec.type);
        bad(fmt::format("unsupported format character '{}' (0x{:x})", static_cast<char>(c), c));
      }
    }
  }

  std::string_view t_;
  const std::vector<detail::Arg>& args_;
  size_t next_ = 0;
};

// "%d" with the text argument "x" gives "%d [bad log template: %d format: a number is required,
// not text; args: x]".
std::string bad_template(std::string_view tmpl, const std::vector<detail::Arg>& args, const char* error) {
  std::string out(tmpl);
  out += " [bad log template: ";
  out += error;
  out += "; args: ";
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0) out += ", ";
    out += arg_text(args[k]);
  }
  out += "]";
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

const char* level_name(Level level) noexcept {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
    case Level::fatal: return "CRITICAL";
  }
  return "UNKNOWN";
}

std::optional<Level> level_from_name(std::string_view name) noexcept {
  std::string up;
  for (char c : name) {
    // Gives up on any name longer than 17 characters, which cannot match, without copying all of
    // it.
    if (up.size() > 16) return std::nullopt;
    // ASCII-only upper-casing, so "warn", "Warn" and "WARN" all give warning.
    up += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  if (up == "DEBUG") return Level::debug;
  if (up == "INFO") return Level::info;
  if (up == "WARNING" || up == "WARN") return Level::warning;
  if (up == "ERROR") return Level::error;
  if (up == "FATAL" || up == "CRITICAL") return Level::fatal;
  return std::nullopt;
}

namespace detail {

Arg to_arg(const std::string& v) { return Arg{Arg::Kind::Text, 0, 0, 0, v}; }
Arg to_arg(std::string_view v) { return Arg{Arg::Kind::Text, 0, 0, 0, std::string(v)}; }
// A null C string logs as "None" instead of being read.
Arg to_arg(const char* v) { return to_arg(std::string_view(v != nullptr ? v : "None")); }
// A bool is a number for %d/%f (1/0) and writes "True"/"False" for %s: the
// text of an Int argument replaces its digits where text is wanted.
Arg to_arg(bool v) { return Arg{Arg::Kind::Int, v ? 1 : 0, 0, 0, v ? "True" : "False"}; }
Arg to_arg(double v) { return Arg{Arg::Kind::Real, 0, 0, v, {}}; }
// Never with a credential in it (redact.h).
Arg to_arg(const google::protobuf::Message& v) { return to_arg(redacted_short_text(v)); }
Arg to_arg(const std::exception& v) { return to_arg(std::string_view(v.what())); }

// Never throws. Any std::exception from Renderer, fmt's included, gives the bad_template line. If
// that fails, it returns the raw template; if copying that fails too, an empty string.
std::string render(std::string_view tmpl, const std::vector<Arg>& args) {
  try {
    return Renderer(tmpl, args).run();
  } catch (const std::exception& e) {
    try {
      return bad_template(tmpl, args, e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  try {
    return std::string(tmpl);
  } catch (...) {
    return {};
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Logger

Logger::Logger() : level_(0) {}
Logger::~Logger() = default;

// A level_ of 0 means no level of its own, so the shared logger()'s level applies. A record passes
// when its level's numeric value is at least the threshold.
bool Logger::is_enabled_for(Level level) const noexcept {
  int threshold = level_.load(std::memory_order_relaxed);
  if (threshold == 0) threshold = logger().level_.load(std::memory_order_relaxed);
  return static_cast<int>(level) >= threshold;
}

void Logger::set_level(Level level) noexcept { level_.store(static_cast<int>(level), std::memory_order_relaxed); }

Level Logger::level() const noexcept {
  int l = level_.load(std::memory_order_relaxed);
  if (l == 0) l = logger().level_.load(std::memory_order_relaxed);
  return static_cast<Level>(l);
}

void Logger::error(const std::exception& e, bool with_traceback) {
  log(Level::error, with_traceback, e.what());
}

void Logger::flush() {
  try {
    // A failing flush is reported like a failing write instead of throwing.
    backend().flush();
  } catch (...) {
    report_failure("flush failed");
  }
}

// Captures first, then writes. Any exception, from the capture sinks or the backend, ends in
// report_failure.
void Logger::emit(Level level, std::string message, bool with_traceback) {
  try {
    const Context* ctx = context();
    std::string traceback;
    if (with_traceback) traceback = traceback_text();

    CaptureRegistry& reg = captures();
    // Captured records keep the bare message, with the traceback, request ids and thread name in
    // fields of their own.
    if (reg.count.load(std::memory_order_acquire) > 0) {
      Record r{level, message, traceback, ctx ? ctx->req_id : std::string(),
               ctx ? ctx->orig_req_id : std::string(), thread_name()};
      std::lock_guard<std::mutex> lock(reg.mu);
      for (CaptureSink* s : reg.sinks) s->add(r);
    }

    std::string line = std::move(message);
    const size_t message_size = line.size();
    // Message "done", req_id "r1", no orig_req_id and traceback "ValueError: x\n" give the line
    // "done req_id=r1\nValueError: x". Empty ids are left out.
    if (ctx != nullptr && !ctx->req_id.empty()) {
      line += " req_id=";
      line += ctx->req_id;
    }
    if (ctx != nullptr && !ctx->orig_req_id.empty()) {
      line += " orig_req_id=";
      line += ctx->orig_req_id;
    }
    // Trailing newlines are trimmed because the pattern formatter ends each record with its own.
    if (with_traceback) {
      line += '\n';
      std::string_view tb(traceback);
      while (!tb.empty() && tb.back() == '\n') tb.remove_suffix(1);
      line += tb;
    }
    // Aims report_failure at the message part only. It is cleared on every way out, so no report
    // reads the line after it is gone.
    t_writing = std::string_view(line.data(), message_size);
    backend().log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
    t_writing = {};
  } catch (const std::exception& e) {
    t_writing = {};
    report_failure(e.what());
  } catch (...) {
    t_writing = {};
    report_failure("unknown error");
  }
}

Logger& logger() {
  // Leaked like the backend, so it stays usable during static destruction. LOG_LEVEL is read at
  // this moment only.
  static Logger* const shared = [] {
    auto* l = new Logger();
    l->set_level(initial_level());
    return l;
  }();
  return *shared;
}

ScopedLevel::ScopedLevel(Level level, Logger& target)
    : target_(target), saved_(target.level_.load(std::memory_order_relaxed)) {
  target_.set_level(level);
}

ScopedLevel::~ScopedLevel() { target_.level_.store(saved_, std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// Context

void set_logger_context(const std::string& req_id, const std::string& orig_req_id) {
  // Does nothing once the thread's Context is destroyed; later records from this thread carry no
  // ids.
  if (Context* c = context()) {
    c->req_id = req_id;
    c->orig_req_id = orig_req_id;
  }
}

void clear_logger_context() {
  if (Context* c = context()) {
    c->req_id.clear();
    c->orig_req_id.clear();
  }
}

std::string current_req_id() {
  const Context* c = context();
  return c ? c->req_id : std::string();
}

std::string current_orig_req_id() {
  const Context* c = context();
  return c ? c->orig_req_id : std::string();
}

void set_raise_exceptions(bool on) noexcept { g_raise_exceptions.store(on, std::memory_order_relaxed); }
bool raise_exceptions() noexcept { return g_raise_exceptions.load(std::memory_order_relaxed); }

namespace testing_hooks {
void set_test_failing_sink(bool on) noexcept { g_test_failing_sink.store(on, std::memory_order_relaxed); }
}  // namespace testing_hooks

// ---------------------------------------------------------------------------
// CaptureSink

CaptureSink::CaptureSink() {
  CaptureRegistry& reg = captures();
  std::lock_guard<std::mutex> lock(reg.mu);
  // From here on, records emitted by any thread while the sink lives reach it.
  reg.sinks.push_back(this);
  // Counted under mu with the list. The release pairs with emit()'s acquire load.
  reg.count.fetch_add(1, std::memory_order_release);
}

CaptureSink::~CaptureSink() {
  CaptureRegistry& reg = captures();
  std::lock_guard<std::mutex> lock(reg.mu);
  // Removed under the registry lock, which emit() holds while delivering, so no record reaches a
  // destroyed sink.
  std::erase(reg.sinks, this);
  reg.count.fetch_sub(1, std::memory_order_release);
}

void CaptureSink::add(const Record& r) {
  std::lock_guard<std::mutex> lock(mu_);
  records_.push_back(r);
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

std::vector<std::string> CaptureSink::messages(std::optional<Level> level) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const Record& r : records_) {
    if (!level || r.level == *level) out.push_back(r.message);
  }
  return out;
}

bool CaptureSink::contains(std::string_view text, std::optional<Level> level) const {
  return count(text, level) > 0;
}

// Counts records, not occurrences, so a message holding the text twice counts once. An empty text
// matches every record of the level.
int CaptureSink::count(std::string_view text, std::optional<Level> level) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const Record& r : records_) {
    if ((!level || r.level == *level) && r.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

void CaptureSink::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  records_.clear();
}

}  // namespace quelvora::utils::logging
