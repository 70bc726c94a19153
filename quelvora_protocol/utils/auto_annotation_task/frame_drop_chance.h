// FrameDropChanceController: the probability with which a live-stream task
// drops packets before prediction, driven by the length of its upload queue.
//
// The threshold is one tenth of the upload queue's capacity. While more
// uploads wait than that, adjust() raises the chance, up to 0.9; once the queue
// drains below it, the chance falls back towards 0.0. The chance is the
// negated output of a PIDController whose setpoint is the threshold and whose
// measured value is the number of waiting uploads, clamped to [0.0, 0.9]; its
// gains come from the capacity M (remaining R = 0.9 M): kp = 0.4 / R,
// kd = 0.2 / M, ki = 0.095 / R, integral decay 0.1 per step and integral
// bounds [-0.8 / ki, 0.1 / ki]. With a queue that stays full the chance
// reaches 0.9 at the seventh adjustment.
//
// adjust() does something only when at least `update_interval` has passed on
// the monotonic clock since construction or since the previous adjustment
// (an elapsed time equal to the interval counts); the PID step is always 1.0,
// however long it was. Otherwise it returns nullopt and changes nothing.
//
// Errors: the constructor throws ValueError "max_queue_size must be
// positive." for a capacity of 0 or less, and "queue_remaining_capacity must
// be greater than or equal with 1" when less than 1 remains after the
// threshold (a capacity of 1), in that order. An error of the executor's
// get_pending_queue_size() leaves adjust() with nothing changed.
//
// Thread-safety: get() and adjust() may be called from any thread (in a task:
// get() by the frame reader for every packet, adjust() by each upload job).
// adjust() holds the controller's lock across the whole adjustment and reads
// the executor's pending count under it: the lock order is this controller's
// lock, then the executor's; nothing ever takes them the other way round.
// Lifetime: the controller shares the executor with its task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "quelvora_protocol/utils/pid_controller.h"
#include "quelvora_protocol/utils/thread_pool_executor_limited_deque.h"

namespace quelvora_protocol::utils::auto_annotation_task {

class FrameDropChanceController {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

  explicit FrameDropChanceController(
      std::shared_ptr<ThreadPoolExecutorLimitedDeque> executor,
      std::chrono::duration<double> update_interval = std::chrono::seconds(1),
      MonotonicClock clock = std::chrono::steady_clock::now);
  FrameDropChanceController(const FrameDropChanceController&) = delete;
  FrameDropChanceController& operator=(const FrameDropChanceController&) = delete;

  // The current chance, within [min_value, max_value].
  double get() const;

  // The new chance when the interval had passed, else nullopt.
  std::optional<double> adjust();

  const std::shared_ptr<ThreadPoolExecutorLimitedDeque> executor;
  const std::chrono::duration<double> updated_interval;
  const double queue_size_threshold;
  const double min_value = 0.0;
  const double max_value = 0.9;

 private:
  // Each runs with _lock held (or from the constructor) and takes no lock.
  void _init_pid_controller(double min_error, double max_error);
  std::chrono::steady_clock::duration _get_time_since_last_update() const;
  void _adjust_based_on_queue_size(long long current_size);
  void _set(double new_value);

  const MonotonicClock clock_;
  mutable std::mutex _lock;
  double _current_value = 0.0;                              // guarded by _lock
  std::chrono::steady_clock::time_point _last_time_updated;  // guarded by _lock
  std::optional<PIDController> _pid_controller;             // guarded by _lock
};

}  // namespace quelvora_protocol::utils::auto_annotation_task
