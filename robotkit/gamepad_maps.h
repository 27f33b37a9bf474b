#pragma once
// Gamepad maps: for each kind of gamepad, the index of every stick axis and
// button in the `axes` and `buttons` arrays of "/joystick". The files lie in
// etc + "/controller/param/" ("ZelK_controller.yaml", "Logitech_controller.yaml");
// the model-based controller loads both, the calibration programs read the
// button names of the one in use.
#include <map>
#include <memory>
#include <string>

class ParamHandler;

namespace robotkit {

struct GamepadAxes {
  int left_horizon = 0;
  int left_vertical = 0;
  int right_horizon = 0;
  int right_vertical = 0;
};

// The maker's remote controller. Every key must be present as a plain integer;
// otherwise the constructor throws std::runtime_error
// "init ZelKControllerParam failed ...".
class ZelKControllerParam {
 public:
  explicit ZelKControllerParam(const std::string& file);
  ~ZelKControllerParam();

  GamepadAxes axes;
  int A = 0, B = 0, X = 0, Y = 0, L1 = 0, R2 = 0, L2 = 0, R1 = 0;
  int START = 0, SELECT = 0, U = 0, D = 0, L = 0, R = 0, MENU = 0, BACK = 0;

 private:
  std::unique_ptr<ParamHandler> handler_;  // open for the map's lifetime
};

// A Logitech gamepad; throws "init LogitechControllerparamHandler failed ...".
class LogitechControllerParam {
 public:
  explicit LogitechControllerParam(const std::string& file);
  ~LogitechControllerParam();

  GamepadAxes axes;
  int A = 0, B = 0, X = 0, Y = 0, LB = 0, RB = 0, LT = 0, RT = 0;
  int START = 0, UP_ARROW = 0, DOWN_ARROW = 0, LEFT_ARROW = 0, RIGHT_ARROW = 0, BACK = 0;

 private:
  std::unique_ptr<ParamHandler> handler_;
};

// The "Buttons" group of a map file as name -> index; entries that are not
// plain integers are left out. False (and `out` unchanged) when the file
// cannot be read or holds no "Buttons" map.
bool readGamepadButtons(const std::string& file, std::map<std::string, int>& out);

}  // namespace robotkit
