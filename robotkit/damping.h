#pragma once
// The damping controller's gain (no stiffness, no torque, this damping on
// every joint): what the damping plug-ins, the back-ends' own emergency stop
// and a controller host that runs no controller yet command.
namespace robotkit {
constexpr float kDampingKd = 6.0f;
}  // namespace robotkit
