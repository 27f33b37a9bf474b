#include "robotkit/gamepad_maps.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "param_handler/param_handler.h"

namespace robotkit {
namespace {

struct Key {
  const char* group;
  const char* name;
  int* out;
};

// Reads every key, even after one failed, so a broken file is read whole.
std::unique_ptr<ParamHandler> readAll(const std::string& file, const std::vector<Key>& keys, const char* error) {
  std::unique_ptr<ParamHandler> h;
  try {
    h = std::make_unique<ParamHandler>(file);
  } catch (const std::exception&) {
    throw std::runtime_error(error);
  }
  bool ok = true;
  for (const Key& k : keys) ok = h->getValue<int>(k.group, k.name, *k.out) && ok;
  if (!ok) throw std::runtime_error(error);
  return h;
}

std::vector<Key> axisKeys(GamepadAxes& a) {
  return {{"Axes", "left_horizon", &a.left_horizon},
          {"Axes", "left_vertical", &a.left_vertical},
          {"Axes", "right_horizon", &a.right_horizon},
          {"Axes", "right_vertical", &a.right_vertical}};
}

}  // namespace

ZelKControllerParam::ZelKControllerParam(const std::string& file) {
  std::vector<Key> keys = axisKeys(axes);
  const std::vector<std::pair<const char*, int*>> buttons = {
      {"A", &A},   {"B", &B},           {"X", &X},           {"Y", &Y},  {"L1", &L1}, {"R2", &R2},
      {"L2", &L2}, {"R1", &R1},         {"START", &START},   {"SELECT", &SELECT},     {"U", &U},
      {"D", &D},   {"L", &L},           {"R", &R},           {"MENU", &MENU},         {"BACK", &BACK}};
  for (const auto& b : buttons) keys.push_back({"Buttons", b.first, b.second});
  handler_ = readAll(file, keys, "init ZelKControllerParam failed ...");
}

ZelKControllerParam::~ZelKControllerParam() = default;

LogitechControllerParam::LogitechControllerParam(const std::string& file) {
  std::vector<Key> keys = axisKeys(axes);
  const std::vector<std::pair<const char*, int*>> buttons = {
      {"A", &A},         {"B", &B},         {"X", &X},
      {"Y", &Y},         {"LB", &LB},       {"RB", &RB},
      {"LT", &LT},       {"RT", &RT},       {"START", &START},
      {"UP_ARROW", &UP_ARROW},              {"DOWN_ARROW", &DOWN_ARROW},
      {"LEFT_ARROW", &LEFT_ARROW},          {"RIGHT_ARROW", &RIGHT_ARROW},
      {"BACK", &BACK}};
  for (const auto& b : buttons) keys.push_back({"Buttons", b.first, b.second});
  handler_ = readAll(file, keys, "init LogitechControllerparamHandler failed ...");
}

LogitechControllerParam::~LogitechControllerParam() = default;

bool readGamepadButtons(const std::string& file, std::map<std::string, int>& out) {
  std::unique_ptr<ParamHandler> h;
  try {
    h = std::make_unique<ParamHandler>(file);
  } catch (const std::exception&) {
    return false;
  }
  std::map<std::string, int> read;
  try {
    const YAML::Node& doc = h->document();
    const YAML::Node buttons = doc["Buttons"];  // an invalid node when missing
    if (!buttons.IsDefined() || !buttons.IsMap()) return false;
    for (const auto& kv : buttons) {
      std::string name;
      int index = 0;
      if (ParamHandler::convert(kv.first, name) && ParamHandler::convert(kv.second, index)) read[name] = index;
    }
  } catch (const YAML::Exception&) {
    return false;
  }
  out = std::move(read);
  return true;
}

}  // namespace robotkit
