#include "quelvora_protocol/utils/pid_controller.h"

#include <cmath>

#include "quelvora_protocol/utils/errors.h"

namespace quelvora_protocol::utils {
namespace {

double checked_gain(double value, const char* message) {
  if (value < 0) throw ValueError(message);
  return value;
}

double checked_min(double integral_min, double integral_max) {
  if (integral_min >= integral_max) throw ValueError("integral_min must be less than integral_max.");
  return integral_min;
}

}  // namespace

// The member initialisers run in declaration order, which is the order the
// arguments are tested in.
PIDController::PIDController(double kp_, double ki_, double kd_, double integral_decay_rate_,
                             double integral_min_, double integral_max_)
    : kp(checked_gain(kp_, "Proportional gain (kp) must be non-negative.")),
      ki(checked_gain(ki_, "Integral gain (ki) must be non-negative.")),
      kd(checked_gain(kd_, "Derivative gain (kd) must be non-negative.")),
      integral_decay_rate(
          checked_gain(integral_decay_rate_, "Integral decay rate must be non-negative.")),
      integral_min(checked_min(integral_min_, integral_max_)),
      integral_max(integral_max_) {}

double PIDController::compute(double setpoint, double measured_value, double dt) {
  if (dt <= 0) throw ValueError("Time step (dt) must be greater than 0.");
  const double error = setpoint - measured_value;

  _integral *= std::exp(-integral_decay_rate * dt);  // exactly 1 when the rate is 0
  _integral += error * dt;
  // Upper bound first, then the lower one. Written out rather than with
  // std::min/max so the NaN rule is visible: a NaN integral fails both
  // comparisons and ends as integral_min.
  if (integral_max < _integral) _integral = integral_max;
  _integral = integral_min < _integral ? _integral : integral_min;

  const double derivative = dt > 0 ? (error - _prev_error) / dt : 0.0;
  const double output = (kp * error + ki * _integral) + kd * derivative;
  _prev_error = error;
  return output;
}

}  // namespace quelvora_protocol::utils
