#pragma once
// The robot software's version, as the robot manager and the SDK server
// report it.
namespace robotkit {

constexpr const char* kSoftwareVersion = "robot-kest1-r-3.0.18.20250418210114";

}  // namespace robotkit
