#pragma once
// The emergency stop as the back-ends keep it themselves, so that a frozen,
// dead or restarted behaviour app or controller host cannot defeat it: L1+X
// on "/joystick" (the SDK "stop" arrives there too) or an outside
// "emergency_stop" diagnostic at level 2 latches the stop, and every motor is
// then commanded with damping whatever the controllers send. It ends only on
// the operator's next deliberate action that leaves damping (a fresh press of
// L1+B, prepare, or L2+Y, recover, or of a calibration program's start
// combination, L1+R1 or L2+R2),
// never while the outside stop is held (level 2 until a level 0), and only
// once the commands in force have gone to damping themselves: releasing into
// a controller that still walks would hand the motors back to the program
// that did not stop.
//
// Pure: no I/O, no locks; one owner serialises the calls (StopWatch).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "robotkit/damping.h"

namespace robotkit {

// Button indices the stop reads, from the robot's gamepad map ("Buttons" of
// etc/kest/joystick_map.yaml); the built-in layout is the behaviour app's.
struct StopButtons {
  int l1 = 4, x = 2, b = 1, y = 3, r1 = 7, l2 = 6, r2 = 5;
  // From a map's "Buttons"; false (and the built-in layout kept, with the
  // reason in *why) when L1 or X is missing or an index is negative.
  static bool fromMap(const std::map<std::string, int>& map, StopButtons* out, std::string* why);
  int stopNeeds() const { return (l1 > x ? l1 : x) + 1; }  // buttons a message must carry
};

class StopLatch {
 public:
  enum class Joy {
    kNone,      // nothing for the stop
    kStop,      // L1+X: the stop latched (or stays so)
    kRelease,   // a release combination ended the stop
    kHeld,      // a release combination refused: the outside stop is held
    kUndamped,  // a release combination refused: the commands never went to damping
    kShort,     // too few buttons to carry L1+X: ignored
  };
  enum class Outside { kNone, kStop, kReleased };

  explicit StopLatch(StopButtons b = StopButtons()) : b_(b) {}

  // One "/joystick" message. A button is pressed when its value is exactly 1.
  Joy onButtons(const int32_t* buttons, size_t n);
  // An "emergency_stop" diagnostic: level 2 latches and holds, level 0 lifts
  // the hold (the latch stays until a release combination).
  Outside onOutside(int level);
  // The commands in force are damping ones (every stiffness 0): called by the
  // owner's cycle while the stop is active.
  void commandsDamped() { damped_ = true; }

  bool active() const { return active_; }
  bool held() const { return held_; }
  int stopNeeds() const { return b_.stopNeeds(); }

 private:
  bool pressed(const int32_t* buttons, size_t n, int index) const {
    return index >= 0 && static_cast<size_t>(index) < n && buttons[index] == 1;
  }
  void latch();

  StopButtons b_;
  bool active_ = false, held_ = false, damped_ = false;
  bool release_down_ = false;  // a release combination was down in the last message
};

}  // namespace robotkit
