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

}  // namespace quelvora_protocol::utils::auto_annotation_task
