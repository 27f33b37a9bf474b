#pragma once
// How far a reading may go beyond what the robot's model says before it is
// taken for a sensor or link fault rather than motion: the one place for
// these margins. A reading beyond them is treated like a non-finite one
// (the controller holds its last command, the estimator skips the sample).
namespace quor {
namespace robot_common {

// A joint position may lie this far beyond the model's joint range
// (calibration spread, mirrored legs, overshoot at the stops).
constexpr double kJointPositionMargin = 1.0;  // rad
// A joint speed may reach this multiple of the model's speed limit (impacts,
// falls, a wheel spinning freely in the air, a back-driven leg).
constexpr double kJointVelocityFactor = 5.0;
// The IMU's measuring ranges: beyond them a sample cannot be a measurement.
constexpr double kMaxAngularRate = 35.0;    // rad/s, about 2000 deg/s
constexpr double kMaxAcceleration = 160.0;  // m/s^2, about 16 g

}  // namespace robot_common
}  // namespace quor
