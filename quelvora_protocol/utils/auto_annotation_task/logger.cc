/*
 * Builds each task record's text and summarises the frame reader's decisions. Logger computes its
 * "[" and id prefix once and adds the optional frame time and "] " to each message. FrameLogger
 * keeps counts and the latest drop and skip data between flushes; each event may flush on a
 * changed chance or an elapsed interval and is then reported to the recorder. flush() writes at
 * most two warnings and resets every count and the timer.
 */
#include "quelvora_protocol/utils/auto_annotation_task/logger.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "quelvora_protocol/utils/text.h"

namespace quelvora_protocol::utils::auto_annotation_task {
Logger::Logger(Base& logger, std::string task_id)
    : target_(logger), task_id_(std::move(task_id)), id_prefix_("[" + task_id_.substr(0, utf8_prefix_bytes(task_id_, 6))) {}

std::string Logger::process(std::string_view msg, std::optional<Micros> frame_time) const {
  std::string out = id_prefix_;
  if (frame_time) {
    out += ' ';
    out += duration_text(*frame_time);
  }
  out += "] ";
  out += msg;
  return out;
}

bool Logger::is_enabled_for(Level level) const noexcept { return target_.is_enabled_for(level); }

void Logger::emit(Level level, std::string message, bool with_traceback) {
  forward(target_, level, process(message), with_traceback);
}

// ---------------------------------------------------------------------------
// FrameLogger

FrameLogger::FrameLogger(std::shared_ptr<Logger> logger, double log_interval_seconds,
                         std::shared_ptr<FrameEventRecorder> metrics_collector,
                         MonotonicClock clock)
    : logger_(std::move(logger)),
      log_interval_seconds_(log_interval_seconds),
      metrics_collector_(std::move(metrics_collector)),
      clock_(std::move(clock)),
      last_flush_time_(clock_()) {}

bool FrameLogger::_flush_if_frame_drop_chance_changed(double frame_drop_chance) {
  const double previous = last_drop_frame_chance_;
  // The stored chance is replaced before the comparison, so each event is compared with the
  // previous event rather than the last flush: steps of 0.005 never flush, even after a drift of
  // 0.02.
  last_drop_frame_chance_ = frame_drop_chance;
  // Close when the computed difference is within an absolute 0.01 (one
  // percentage point) or a relative 1e-9, whichever is larger.
  const double diff = std::fabs(previous - frame_drop_chance);
  const double tolerance =
      std::max(1e-9 * std::max(std::fabs(previous), std::fabs(frame_drop_chance)), 0.01);
  if (diff <= tolerance) return false;
  flush();
  return true;
}

bool FrameLogger::_flush_if_time_passed() {
  const std::chrono::duration<double> since = clock_() - last_flush_time_;
  // Greater-or-equal makes an elapsed time equal to the interval flush, and an interval of 0
  // flushes at every event.
  if (since.count() >= log_interval_seconds_) {
    flush();
    return true;
  }
  return false;
}

void FrameLogger::drop(Micros frame_time, double frame_drop_chance) {
  // A changed chance first closes the stretch of drops made at the old one.
  _flush_if_frame_drop_chance_changed(frame_drop_chance);
  last_frame_time_ = frame_time;
  last_drop_data_ = DropData{frame_drop_chance};
  ++dropped_count_;
  // Runs even after a chance flush; that flush has just reset the timer, so a second flush follows
  // only when the interval is 0.
  _flush_if_time_passed();
  if (metrics_collector_) metrics_collector_->record_frame_dropped(frame_time);
}

void FrameLogger::skip(Micros frame_time, Micros delay, double frame_drop_chance) {
  last_frame_time_ = frame_time;
  last_skip_data_ = SkipData{delay};
  ++skipped_count_;
  // A chance flush here already includes this skip and restarts the timer, so the time check is
  // left out.
  if (!_flush_if_frame_drop_chance_changed(frame_drop_chance)) _flush_if_time_passed();
  if (metrics_collector_) metrics_collector_->record_frame_skipped(frame_time, delay);
}

void FrameLogger::process(Micros frame_time, Micros delay, double frame_drop_chance) {
  last_frame_time_ = frame_time;
  ++processed_count_;
  if (!_flush_if_frame_drop_chance_changed(frame_drop_chance)) _flush_if_time_passed();
  if (metrics_collector_) metrics_collector_->record_frame_processed(frame_time, delay);
}

void FrameLogger::flush() {
  const long long total = processed_count_ + dropped_count_ + skipped_count_;
  // Both lines carry the frame time of the latest counted event, even when the drops or skips they
  // count came earlier.
  const FrameTime at{last_frame_time_};
  if (dropped_count_ > 0) {
    logger_->warning(at, "dropped " + std::to_string(dropped_count_) + " out of " +
                             std::to_string(total) + " packets due to frame drop chance of " +
                             fixed(last_drop_data_.frame_drop_chance * 100, 2) + "%");
    dropped_count_ = 0;
  }
  if (skipped_count_ > 0) {
    logger_->warning(at, "skipped " + std::to_string(skipped_count_) + " out of " +
                             std::to_string(total) + " packets due to excessive delay of " +
                             fixed(static_cast<double>(last_skip_data_.delay.count()) / 1e6, 3) +
                             "s");
    skipped_count_ = 0;
  }
  // Processed packets appear only in totals; they are reset here even when no line is written.
  processed_count_ = 0;
  last_flush_time_ = clock_();
}

}  // namespace quelvora_protocol::utils::auto_annotation_task
