// PIDController: a discrete proportional-integral-derivative controller whose
// integral forgets old errors exponentially and is held between two bounds.
//
// Each compute(setpoint, measured_value, dt) is one step:
//   error      = setpoint - measured_value
//   _integral  = clamp(_integral * exp(-integral_decay_rate * dt) + error * dt)
//   derivative = (error - _prev_error) / dt
//   output     = (kp * error + ki * _integral) + kd * derivative
// The decay is applied before the new error is added, so the newest error
// enters undecayed. The clamp applies the upper bound first, then the lower
// one, with comparisons that send a NaN integral to integral_min. On the first
// step _prev_error is 0.0, so the first derivative is error / dt. There is no
// reset: build a new controller for a fresh start. The time step is whatever
// the caller passes; no clock is read.
//
// Guarantees: after every compute() that returned, _integral lies within
// [integral_min, integral_max] (before the first one it is 0.0, even when the
// bounds exclude 0.0). A compute() that throws changes nothing.
//
// Errors (ValueError), tested in this order by the constructor:
//   kp < 0                       "Proportional gain (kp) must be non-negative."
//   ki < 0                       "Integral gain (ki) must be non-negative."
//   kd < 0                       "Derivative gain (kd) must be non-negative."
//   integral_decay_rate < 0      "Integral decay rate must be non-negative."
//   integral_min >= integral_max "integral_min must be less than integral_max."
// and by compute(): dt <= 0      "Time step (dt) must be greater than 0."
// Each test is that comparison only, so a NaN argument fails none of them.
//
// Thread-safety: none. Calls on one controller must not overlap; its owner
// serialises them (the frame-drop chance controller calls it under its lock).
#pragma once

#include <limits>

namespace quelvora_protocol::utils {

class PIDController {
 public:
  PIDController(double kp, double ki, double kd, double integral_decay_rate = 0.0,
                double integral_min = -std::numeric_limits<double>::infinity(),
                double integral_max = std::numeric_limits<double>::infinity());

  // One control step; returns the control output.
  double compute(double setpoint, double measured_value, double dt = 1.0);

  // Configuration, fixed at construction.
  const double kp;
  const double ki;
  const double kd;
  const double integral_decay_rate;  // per unit of time step; 0.0: no decay
  const double integral_min;
  const double integral_max;

  // The state after the last compute() (0.0 before the first), for
  // inspection.
  double prev_error() const noexcept { return _prev_error; }
  double integral() const noexcept { return _integral; }

 private:
  double _prev_error = 0.0;
  double _integral = 0.0;
};

}  // namespace quelvora_protocol::utils
