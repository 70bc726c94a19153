/*
 * Traces PIDController through hand-worked step sequences: plain gains, decay with clamping, and
 * the order of decay and accumulation. It also checks that the constructor tests its arguments in
 * a fixed order, that a bad time step leaves state unchanged, that bounds excluding zero apply
 * from the first step, and how a NaN time step resolves. Expected outputs come from output =
 * kp*error + ki*integral + kd*derivative with dt defaulting to 1.0; EXPECT_DOUBLE_EQ absorbs the
 * rounding of std::exp.
 */
#include "quelvora_protocol/utils/pid_controller.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "quelvora_protocol/utils/errors.h"

namespace quelvora_protocol::utils {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(PIDControllerTest, PlainSequence) {
  PIDController pid(1.0, 0.5, 0.25);
  // Output 1*6 + 0.5*6 + 0.25*6 = 6 + 3 + 1.5; the derivative is 6 because _prev_error starts at
  // 0.0.
  EXPECT_DOUBLE_EQ(pid.compute(10, 4), 10.5);  // error 6, integral 6, derivative 6
  // Output 3 + 0.5*9 + 0.25*(3 - 6) = 3 + 4.5 - 0.75.
  EXPECT_DOUBLE_EQ(pid.compute(10, 7), 6.75);  // error 3, integral 9, derivative -3
  EXPECT_DOUBLE_EQ(pid.integral(), 9.0);
  EXPECT_DOUBLE_EQ(pid.prev_error(), 3.0);
  // A measured value above the setpoint is a negative error.
  EXPECT_DOUBLE_EQ(pid.compute(10, 12), -2 + 0.5 * 7 + 0.25 * -5);
}

TEST(PIDControllerTest, DecayAndClampSequence) {
  PIDController pid(1.0, 0.5, 0.25, 0.5, -2.0, 4.0);
  // With the clamped integral, output 6 + 0.5*4 + 0.25*6 = 6 + 2 + 1.5.
  EXPECT_DOUBLE_EQ(pid.compute(10, 4), 9.5);  // integral 6 clamped to 4
  EXPECT_DOUBLE_EQ(pid.integral(), 4.0);
  // Output 3 + 0.5*4 + 0.25*(3 - 6) = 3 + 2 - 0.75.
  EXPECT_DOUBLE_EQ(pid.compute(10, 7), 4.25);  // 4 e^-0.5 + 3 ~ 5.43, clamped to 4
  // Error -100 gives integral 4*e^-0.5 - 100, about -97.6, lifted to the lower bound.
  pid.compute(0, 100);  // a large negative error reaches the lower bound
  EXPECT_DOUBLE_EQ(pid.integral(), -2.0);
}

TEST(PIDControllerTest, DecayIsAppliedBeforeTheNewError) {
  // Only ki is non-zero, so each output equals the integral itself.
  PIDController pid(0.0, 1.0, 0.0, 0.1);
  pid.compute(1, 0);
  EXPECT_DOUBLE_EQ(pid.compute(0, 0), 0.9048374180359595);  // 1 * e^-0.1 + 0
  // With dt 0.5 the decay factor is e^(-0.1*0.5) and the new error adds 2*0.5 = 1.0 undecayed.
  EXPECT_DOUBLE_EQ(pid.compute(2, 0, 0.5), 0.9048374180359595 * std::exp(-0.05) + 1.0);
}

TEST(PIDControllerTest, ConstructorChecksInOrder) {
  struct Case {
    double kp, ki, kd, rate, lo, hi;
    const char* message;
  };
  // The all-negative rows show that only the first failing check in declaration order is reported,
  // whatever follows it.
  const Case cases[] = {
      {-1, 0, 0, 0, -kInf, kInf, "Proportional gain (kp) must be non-negative."},
      {-1, -1, -1, -1, 1, 1, "Proportional gain (kp) must be non-negative."},
      {0, -1, -1, -1, 1, 1, "Integral gain (ki) must be non-negative."},
      {0, 0, -1, -1, 1, 1, "Derivative gain (kd) must be non-negative."},
      {0, 0, 0, -1, 1, 1, "Integral decay rate must be non-negative."},
      {0, 0, 0, 0, 1, 1, "integral_min must be less than integral_max."},
      {0, 0, 0, 0, 2, 1, "integral_min must be less than integral_max."},
  };
  for (const Case& c : cases) {
    try {
      // A temporary is enough: the constructor throws before the object is complete.
      PIDController(c.kp, c.ki, c.kd, c.rate, c.lo, c.hi);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Zero gains and rate are valid; NaN fails none of the comparisons.
  EXPECT_NO_THROW(PIDController(0, 0, 0, 0));
  // NaN < 0 and NaN >= NaN are both false, so no check fires.
  EXPECT_NO_THROW(PIDController(kNaN, kNaN, kNaN, kNaN, kNaN, kNaN));
}

TEST(PIDControllerTest, BadTimeStepChangesNothing) {
  PIDController pid(1.0, 0.5, 0.25);
  pid.compute(10, 4);
  // The dt check runs before the integral or previous error is touched, so all three values fail
  // alike.
  for (double dt : {0.0, -1.0, -kInf}) {
    try {
      pid.compute(10, 7, dt);
      ADD_FAILURE() << "no error for dt " << dt;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Time step (dt) must be greater than 0.");
    }
  }
  // Still the values from the first step, error 6.
  EXPECT_DOUBLE_EQ(pid.integral(), 6.0);
  EXPECT_DOUBLE_EQ(pid.prev_error(), 6.0);
  // Same result as the second step of PlainSequence.
  EXPECT_DOUBLE_EQ(pid.compute(10, 7), 6.75);  // as if the failed calls had not happened
}

TEST(PIDControllerTest, BoundsExcludingZeroApplyFromTheFirstStep) {
  // The integral starts at 0.0, below the bound of 1.0.
  PIDController pid(0.0, 1.0, 0.0, 0.0, 1.0, 2.0);
  EXPECT_EQ(pid.integral(), 0.0);
  // Error 0 adds nothing, the clamp raises 0 to 1, and with ki 1 the output is 1.
  EXPECT_DOUBLE_EQ(pid.compute(0, 0), 1.0);  // integral 0 clamped up to 1
}

TEST(PIDControllerTest, NaNTimeStepSendsTheIntegralToItsLowerBound) {
  PIDController pid(1.0, 1.0, 1.0, 0.0, -3.0, 3.0);
  // NaN fails dt <= 0, so compute runs: exp(-0.0*NaN) is NaN, the NaN integral ends at
  // integral_min, and dt > 0 is false, giving derivative 0.0.
  const double out = pid.compute(5, 4, kNaN);
  // Exact comparison holds because the clamp assigns the bound itself.
  EXPECT_EQ(pid.integral(), -3.0);
  // Output 1*1 + 1*(-3) + 1*0 = -2.
  EXPECT_DOUBLE_EQ(out, 1.0 + -3.0 + 0.0);  // derivative 0.0
}

}  // namespace
}  // namespace quelvora_protocol::utils
