// The logger of one auto-annotation task, and the task's frame logger.
//
// Logger: a logging adapter over another logger (for a task, the runner's
// shared logger). Every record written through it reaches the target at the
// same level, its message prefixed with "[", the first six characters (code
// points) of the task id, then, when the call passes a frame time, a blank and
// that frame time in the time-span text form (utils::duration_text), then
// "] ". So a task whose id begins "a1b2c3" writes
//   [a1b2c3] message                    without a frame time
//   [a1b2c3 0:01:23.500000] message     with the frame time 83.5 s
// A frame time of zero is written; only an absent one is left out.
//
// The frame time is passed as a first argument of type FrameTime, in the way
// the shared logger takes exc_info:
//   task_logger.warning(FrameTime{t}, "skipped %d packets", n);
// A printf-style template is rendered with its arguments first and prefixed
// afterwards, so a '%' in the task id is never taken for a conversion.
// Level filtering is the target's: is_enabled_for() answers for the target,
// and a record below the target's level is neither rendered nor prefixed.
// A Logger is a quelvora::utils::logging::Logger, so it can be handed to
// anything that takes a logger (the task's client, the media probe), whose own
// records then carry the prefix too.
//
// Lifetime: the target must outlive the Logger (the shared logger lives for
// ever). Thread-safety: a Logger holds no mutable state; every member may be
// called from any thread at any time.
//
// FrameLogger: see below.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quelvora/utils/logging.h"

namespace quelvora_protocol::utils::auto_annotation_task {

using Micros = std::chrono::microseconds;

// The media position a record is about; an empty one writes no time.
struct FrameTime {
  std::optional<Micros> value;
};

class Logger : public quelvora::utils::logging::Logger {
 public:
  using Base = quelvora::utils::logging::Logger;
  using Level = quelvora::utils::logging::Level;

  Logger(Base& logger, std::string task_id);

  // The target every record is written to.
  Base& logger() const noexcept { return target_; }
  const std::string& task_id() const noexcept { return task_id_; }

  // The message as it reaches the target: prefix, then `msg` unchanged.
  std::string process(std::string_view msg, std::optional<Micros> frame_time = std::nullopt) const;

  bool is_enabled_for(Level level) const noexcept override;

  using Base::debug;
  using Base::error;
  using Base::exception;
  using Base::info;
  using Base::log;
  using Base::warning;

  template <class... A>
  void debug(FrameTime ft, std::string_view text, const A&... args) {
    log(Level::debug, false, ft, text, args...);
  }
  template <class... A>
  void info(FrameTime ft, std::string_view text, const A&... args) {
    log(Level::info, false, ft, text, args...);
  }
  template <class... A>
  void warning(FrameTime ft, std::string_view text, const A&... args) {
    log(Level::warning, false, ft, text, args...);
  }
  template <class... A>
  void error(FrameTime ft, std::string_view text, const A&... args) {
    log(Level::error, false, ft, text, args...);
  }
  // Error level with the traceback of the exception being handled.
  template <class... A>
  void exception(FrameTime ft, std::string_view text, const A&... args) {
    log(Level::error, true, ft, text, args...);
  }

  template <class... A>
  void log(Level level, bool with_traceback, FrameTime ft, std::string_view text,
           const A&... args) {
    if (!is_enabled_for(level)) return;
    std::string message;
    if constexpr (sizeof...(A) == 0) {
      message.assign(text);
    } else {
      message = quelvora::utils::logging::detail::render(
          text, std::vector<quelvora::utils::logging::detail::Arg>{
                    quelvora::utils::logging::detail::to_arg(args)...});
    }
    forward(target_, level, process(message, ft.value), with_traceback);
  }

 protected:
  // Records written through the inherited members (no frame time).
  void emit(Level level, std::string message, bool with_traceback) override;

 private:
  Base& target_;
  const std::string task_id_;
  const std::string id_prefix_;  // "[" + the first six characters of the id
};

// ---------------------------------------------------------------------------
// FrameLogger: summaries of the frame reader's per-packet decisions.
//
// Each packet the frame reader handles is processed (passed to the model),
// dropped (frame-drop chance) or skipped (excessive delay). Instead of a line
// per packet, a flush writes at most two warnings through the task Logger, with
// the latest event's frame time:
//   "dropped <d> out of <total> packets due to frame drop chance of <c>%"
//   "skipped <s> out of <total> packets due to excessive delay of <t>s"
// (<c> the chance of the latest drop times 100 with two decimals, <t> the
// delay of the latest skip in seconds with three decimals, <total> all packets
// since the previous flush), the drop line first, each only when its count is
// above 0. A flush happens when an event finds `log_interval_seconds` passed
// since the previous flush, or when the chance passed with an event differs
// from the one passed with the previous event by more than 0.01. drop()
// flushes on a changed chance before counting the drop; skip() and process()
// count their packet first. There is no flush at the end of the media: the
// owner calls flush() when it wants the rest written.
//
// Every event is also reported to the metrics recorder, when one is given.
//
// Thread-safety: none. One thread (the task's frame reader) calls every
// member. The recorder must be safe for its own callers.
class FrameEventRecorder {
 public:
  virtual ~FrameEventRecorder() = default;
  virtual void record_frame_processed(Micros frame_time, Micros delay) = 0;
  virtual void record_frame_dropped(Micros frame_time) = 0;
  virtual void record_frame_skipped(Micros frame_time, Micros delay) = 0;
};

class FrameLogger {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

  struct DropData {
    double frame_drop_chance = 0.0;
  };
  struct SkipData {
    Micros delay{0};
  };

  explicit FrameLogger(std::shared_ptr<Logger> logger, double log_interval_seconds = 1.0,
                       std::shared_ptr<FrameEventRecorder> metrics_collector = nullptr,
                       MonotonicClock clock = std::chrono::steady_clock::now);

  void drop(Micros frame_time, double frame_drop_chance);
  void skip(Micros frame_time, Micros delay, double frame_drop_chance);
  void process(Micros frame_time, Micros delay, double frame_drop_chance);
  void flush();

 private:
  bool _flush_if_frame_drop_chance_changed(double frame_drop_chance);
  bool _flush_if_time_passed();

  std::shared_ptr<Logger> logger_;
  double log_interval_seconds_;
  std::shared_ptr<FrameEventRecorder> metrics_collector_;
  MonotonicClock clock_;
  long long dropped_count_ = 0;
  long long skipped_count_ = 0;
  long long processed_count_ = 0;
  Micros last_frame_time_{0};
  double last_drop_frame_chance_ = 0.0;
  std::chrono::steady_clock::time_point last_flush_time_;
  DropData last_drop_data_;
  SkipData last_skip_data_;
};

}  // namespace quelvora_protocol::utils::auto_annotation_task
