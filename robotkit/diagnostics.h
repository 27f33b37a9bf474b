#pragma once
// Named diagnostic values on the common topic "/diagnostics_value".
#include <functional>
#include <memory>
#include <string>

#include <diagnostic_msgs/DiagnosticValue.h>

namespace robotkit {

// "ethercat" code (level WARN) of a back-end that gets robot commands while
// its joints are not calibrated: the commands are not followed, the joints
// hold until a calibration. A level-OK "ethercat" value ends it.
constexpr int kEthercatUncalibrated = 0xE144;
constexpr char kEthercatUncalibratedText[] =
    "joints not calibrated: robot commands are not followed, the joints hold until a calibration";

class Diagnostics {
 public:
  using MsgPtr = std::shared_ptr<const quor::diagnostic_msgs::DiagnosticValue>;
  using Callback = std::function<void(const MsgPtr&)>;

  // Sends one value stamped now; the code comes before the level. Without a
  // running node nothing is sent and "Please init quor!" is logged.
  static void publish(const std::string& name, int code, int level, const std::string& message);
  static void publish(const std::string& name, const std::string& frame_id, int code, int level,
                      const std::string& message);

  // Watches the topic for the rest of the process. For 3 s after the call
  // the newest value of each name is held and handed over once, 3 s after
  // the first held value; afterwards values arrive as they come (see
  // robotkit/diag_window.h). The callback must not be empty.
  static void subscribe(Callback callback);
};

}  // namespace robotkit
