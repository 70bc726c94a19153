// The shared logger of the platform client SDK, and the per-thread logging
// context.
//
// One process-wide Logger (logger()) writes every record of the runtime, over a
// synchronous spdlog logger to standard error. Records are written whole: a
// record is the formatted message, then the context fields of the calling
// thread, then (for exception()/exc_info calls) the traceback text of the
// exception being handled.
//
// Formatting rules (the same for every level):
//  - A call with only a text writes the text as it stands; a '%' in it is never
//    interpreted (texts formatted before the call may carry platform data).
//  - A call with arguments renders the text as a printf-style template with
//    those arguments (fmt::sprintf). Arguments may be any integer or floating
//    type, bool (written "True"/"False"), std::string / string_view / const
//    char*, std::optional<T> (an empty one is written "None"), a protobuf
//    message (its one-line text form, credentials redacted: redact.h), or a
//    std::exception (its what()).
//    Conversions follow the argument, not the C type rules: %d of a real
//    truncates it toward zero, %s of a number writes the number (a real as the
//    shortest text that reads back, "1.5"), %f of an integer writes it as a
//    real, and a bool counts as 1/0 for numeric conversions. Flags, width and
//    precision (%-5s, %05.1f, %*d) and %% work as in printf; extra arguments
//    are ignored.
//  - A template that does not fit its arguments never throws out of the call:
//    the record then carries the template and the error instead.
//  - Arguments are not rendered at all when the level is filtered out.
//
// Output: one write(2) per record to standard error, as
// "[<UTC time>] [<level>] [<thread id>] <message> req_id=... orig_req_id=..."
// (each context field only when set), followed by a line break and the
// traceback for traceback records. Nothing is buffered in the process: a
// record is on the descriptor when the call returns. flush() is still the call
// to make before ending the process at once (it covers any sink added later).
//
// Levels: the shared logger starts at INFO, or at the level named by the
// environment variable LOG_LEVEL read once at its first use (DEBUG, INFO,
// WARNING/WARN, ERROR, FATAL/CRITICAL, any case; anything else means INFO).
// set_level() changes it at any time. Another Logger (an adapter deriving from
// Logger) follows the shared logger's level until set_level() is called on it.
//
// Write failures: a record whose write fails is dropped; the log call never
// throws. While raise_exceptions() is on, the failure is reported with a short
// "--- Logging error ---" text written straight to file descriptor 2.
//
// Thread safety: every member may be called from any thread at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

namespace quelvora::utils::logging {

enum class Level { debug = 10, info = 20, warning = 30, error = 40, fatal = 50 };

const char* level_name(Level level) noexcept;  // "DEBUG", "INFO", ..., "CRITICAL"

// The level a LOG_LEVEL value names (see above), or none for an unknown name.
std::optional<Level> level_from_name(std::string_view name) noexcept;

// Pass as the first argument to append the traceback of the exception being
// handled (std::current_exception()) to the record, at any level.
struct ExcInfo {};
inline constexpr ExcInfo exc_info{};

namespace detail {

// One rendered printf argument: an integer, a real or a text.
struct Arg {
  enum class Kind { Int, UInt, Real, Text } kind;
  long long i = 0;
  unsigned long long u = 0;
  double d = 0;
  std::string s;
};

Arg to_arg(const std::string& v);
Arg to_arg(std::string_view v);
Arg to_arg(const char* v);
Arg to_arg(bool v);
Arg to_arg(double v);
Arg to_arg(const google::protobuf::Message& v);
Arg to_arg(const std::exception& v);

template <class T>
Arg to_arg(const T& v) {
  if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Arg{Arg::Kind::Int, static_cast<long long>(v), 0, 0, {}};
  } else if constexpr (std::is_integral_v<T>) {
    Arg a{Arg::Kind::UInt, 0, 0, 0, {}};
    a.u = static_cast<unsigned long long>(v);
    return a;
  } else if constexpr (std::is_floating_point_v<T>) {
    return to_arg(static_cast<double>(v));
  } else if constexpr (std::is_enum_v<T>) {
    return Arg{Arg::Kind::Int, static_cast<long long>(v), 0, 0, {}};
  } else if constexpr (std::is_base_of_v<google::protobuf::Message, T>) {
    return to_arg(static_cast<const google::protobuf::Message&>(v));
  } else if constexpr (std::is_base_of_v<std::exception, T>) {
    return to_arg(static_cast<const std::exception&>(v));
  } else {
    static_assert(sizeof(T) == 0, "unsupported log argument type");
  }
}

template <class T>
Arg to_arg(const std::optional<T>& v) {
  if (!v) return to_arg(std::string_view("None"));
  return to_arg(*v);
}

// Renders a printf-style template with the arguments; never throws.
std::string render(std::string_view tmpl, const std::vector<Arg>& args);

}  // namespace detail

// A finished log record as sinks and adapters see it.
struct Record {
  Level level;
  std::string message;    // the formatted message, without context or traceback
  std::string traceback;  // format_exception() text, empty when none was asked for
  std::string req_id;     // the calling thread's context fields at the call
  std::string orig_req_id;
  std::string thread_name;  // a named thread's full name, "MainThread", else the OS name
};

class Logger {
 public:
  Logger();
  virtual ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <class... A>
  void debug(std::string_view text, const A&... args) { log(Level::debug, false, text, args...); }
  template <class... A>
  void info(std::string_view text, const A&... args) { log(Level::info, false, text, args...); }
  template <class... A>
  void warning(std::string_view text, const A&... args) { log(Level::warning, false, text, args...); }
  template <class... A>
  void error(std::string_view text, const A&... args) { log(Level::error, false, text, args...); }
  template <class... A>
  void fatal(std::string_view text, const A&... args) { log(Level::fatal, false, text, args...); }
  // error level with the traceback of the exception being handled.
  template <class... A>
  void exception(std::string_view text, const A&... args) { log(Level::error, true, text, args...); }

  template <class... A>
  void debug(ExcInfo, std::string_view text, const A&... args) { log(Level::debug, true, text, args...); }
  template <class... A>
  void info(ExcInfo, std::string_view text, const A&... args) { log(Level::info, true, text, args...); }
  template <class... A>
  void warning(ExcInfo, std::string_view text, const A&... args) { log(Level::warning, true, text, args...); }
  template <class... A>
  void error(ExcInfo, std::string_view text, const A&... args) { log(Level::error, true, text, args...); }

  // The error object itself as the message (its what()).
  void error(const std::exception& e, bool with_traceback = false);

  template <class... A>
  void log(Level level, bool with_traceback, std::string_view text, const A&... args) {
    if (!is_enabled_for(level)) return;
    std::string message;
    if constexpr (sizeof...(A) == 0) {
      message.assign(text);
    } else {
      message = detail::render(text, std::vector<detail::Arg>{detail::to_arg(args)...});
    }
    emit(level, std::move(message), with_traceback);
  }

  // Whether a record at `level` would be written. An adapter that forwards to
  // another logger may answer for that logger instead.
  virtual bool is_enabled_for(Level level) const noexcept;
  void set_level(Level level) noexcept;
  Level level() const noexcept;

  // Writes all records held in buffers (called before the process ends at once).
  virtual void flush();

 protected:
  // Lets an adapter hand a finished record to another logger's emit(), e.g.
  // forward(logger(), level, std::move(message), with_traceback). The target's
  // level is not consulted again.
  static void forward(Logger& to, Level level, std::string message, bool with_traceback) {
    to.emit(level, std::move(message), with_traceback);
  }

  // Receives every record that passed the level filter. The shared logger
  // writes it to its sinks; adapters (a task's prefixing logger) override this
  // and forward to another logger.
  virtual void emit(Level level, std::string message, bool with_traceback);

 private:
  friend class ScopedLevel;
  std::atomic<int> level_;  // 0: follow the shared logger's level
};

// The one shared logger of the process. Never destroyed.
Logger& logger();

// Sets a logger's level for a scope and restores the previous setting (tests).
class ScopedLevel {
 public:
  explicit ScopedLevel(Level level, Logger& target = logger());
  ~ScopedLevel();
  ScopedLevel(const ScopedLevel&) = delete;
  ScopedLevel& operator=(const ScopedLevel&) = delete;

 private:
  Logger& target_;
  int saved_;
};

// The calling thread's context fields. Call with named arguments in mind:
// set_logger_context(/*req_id=*/..., /*orig_req_id=*/...).
void set_logger_context(const std::string& req_id, const std::string& orig_req_id);
void clear_logger_context();
std::string current_req_id();
std::string current_orig_req_id();

// The process-wide switch that decides whether a failure to write a log
// record is reported (a line on standard error) or dropped silently. On by
// default.
void set_raise_exceptions(bool on) noexcept;
bool raise_exceptions() noexcept;

// Collects the records of the shared logger while it lives (for tests).
// Several may exist at once; each sees every record written after it was made.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Record> records() const;
  // Messages, in order, optionally only those of one level.
  std::vector<std::string> messages(std::optional<Level> level = std::nullopt) const;
  // Whether some record's message contains the text (at the level, if given).
  bool contains(std::string_view text, std::optional<Level> level = std::nullopt) const;
  // Number of records whose message contains the text.
  int count(std::string_view text, std::optional<Level> level = std::nullopt) const;
  void clear();

  // Called by the logger; not for users.
  void add(const Record& r);

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

namespace testing_hooks {
// While on, every write of the shared logger's output fails as a broken
// standard error would (the record is dropped and reported per
// raise_exceptions()).
void set_test_failing_sink(bool on) noexcept;
}  // namespace testing_hooks

}  // namespace quelvora::utils::logging
