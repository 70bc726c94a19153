/*
 * Keeps a frame-drop chance clamped between min_value and max_value. It is driven by a PID
 * controller that compares the executor's pending-upload count with a threshold of one tenth of
 * the queue's capacity. The constructor validates that capacity and sizes the controller's gains
 * from the range the error can take. adjust recomputes only once updated_interval has passed since
 * the last set, and get reads the stored value; both run under the same lock.
 */
#include "quelvora_protocol/utils/auto_annotation_task/frame_drop_chance.h"

#include <algorithm>
#include <cmath>

#include "quelvora_protocol/utils/errors.h"

namespace quelvora_protocol::utils::auto_annotation_task {
namespace {

// The capacity, checked before anything is built.
double checked_threshold(const ThreadPoolExecutorLimitedDeque& executor) {
  // For example, a capacity of 10 gives a threshold of 1 and 9 remaining. A capacity of 1 leaves
  // 0.9 and is refused, while 2 leaves 1.8 and is accepted.
  const long long max_queue_size = executor.max_queue_size();
  if (max_queue_size <= 0) throw ValueError("max_queue_size must be positive.");
  const double threshold = static_cast<double>(max_queue_size) * 0.1;
  const double queue_remaining_capacity = static_cast<double>(max_queue_size) - threshold;
  if (queue_remaining_capacity < 1) {
    throw ValueError("queue_remaining_capacity must be greater than or equal with 1");
  }
  return threshold;
}

}  // namespace

FrameDropChanceController::FrameDropChanceController(
    std::shared_ptr<ThreadPoolExecutorLimitedDeque> executor_,
    std::chrono::duration<double> update_interval, MonotonicClock clock)
    : executor(std::move(executor_)),
      updated_interval(update_interval),
      queue_size_threshold(checked_threshold(*executor)),
      clock_(std::move(clock)),
      _last_time_updated(clock_()) {
  // With a capacity of 10 the error ranges from -9 (full queue) to 1 (empty).
  const double max_queue_size = static_cast<double>(executor->max_queue_size());
  const double queue_remaining_capacity = max_queue_size - queue_size_threshold;
  // The extremes of the error (threshold minus waiting uploads): a full
  // queue, an empty one.
  _init_pid_controller(-queue_remaining_capacity, queue_size_threshold);
}

void FrameDropChanceController::_init_pid_controller(double min_error, double max_error) {
  // For the range [-9, 1]: the largest magnitude is 9, so kp = 0.4/9 and ki = 0.095/9, and kd =
  // 0.2/10. The integral limits are given divided by ki, so ki times them is -0.8 and 0.1.
  const double max_abs_error = std::max(std::fabs(max_error), std::fabs(min_error));
  const double kp = 0.4 / max_abs_error;
  const double kd = 0.2 / (max_error - min_error);
  const double ki = 0.095 / max_abs_error;
  _pid_controller.emplace(/*kp=*/kp, /*ki=*/ki, /*kd=*/kd, /*integral_decay_rate=*/0.1,
                          /*integral_min=*/-0.8 / ki, /*integral_max=*/0.1 / ki);
}

std::chrono::steady_clock::duration FrameDropChanceController::_get_time_since_last_update()
    const {
  return clock_() - _last_time_updated;
}

void FrameDropChanceController::_adjust_based_on_queue_size(long long current_size) {
  const double output = _pid_controller->compute(/*setpoint=*/queue_size_threshold,
                                                 /*measured_value=*/static_cast<double>(current_size));
  // The controller's output is negated before it is clamped and stored.
  _set(-output);
}

void FrameDropChanceController::_set(double new_value) {
  // max(new, min) then min(.., max) with the operand order that keeps the
  // first argument on a tie: an output of exactly 0.0 stays -0.0.
  double v = min_value > new_value ? min_value : new_value;
  v = max_value < v ? max_value : v;
  _current_value = v;
  // Every stored value restarts the interval that adjust waits for.
  _last_time_updated = clock_();
}

double FrameDropChanceController::get() const {
  std::lock_guard lock(_lock);
  return _current_value;
}

std::optional<double> FrameDropChanceController::adjust() {
  std::lock_guard lock(_lock);
  // Before the interval has passed, nothing is read or computed and nullopt is returned. Since the
  // start time is set at construction, the first adjust also waits a full interval.
  if (_get_time_since_last_update() < updated_interval) return std::nullopt;
  const long long pending_queue_size = executor->get_pending_queue_size();
  _adjust_based_on_queue_size(pending_queue_size);
  return _current_value;
}

}  // namespace quelvora_protocol::utils::auto_annotation_task
