#include "signaling/request.h"

#include <climits>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "robotkit/mtrace.h"
#include "signaling/diag_hub.h"
#include "robotkit/signal.h"

namespace signaling {

namespace {

using quor::json::Object;
using quor::json::UnknownElement;

// A client number as an int: false when it is not finite or, cut towards
// zero, lies outside the int range (checked before any conversion).
bool toInt(double v, int* out) {
  if (!std::isfinite(v)) return false;
  const double t = std::trunc(v);
  if (t < static_cast<double>(INT_MIN) || t > static_cast<double>(INT_MAX)) return false;
  *out = static_cast<int>(t);
  return true;
}

// Timestamps are only logged: clamped into the 64-bit range.
long clampTimestamp(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return LONG_MAX;
  if (v <= -9.2233720368547758e18) return LONG_MIN;
  return static_cast<long>(v);
}

double clampUnit(double v) { return v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v); }

bool refusesHeight(const std::string& status) {
  return status == "SIT" || status == "STAND" || status == "DAMPING" || status == "RECOVER" ||
         status.find("ERROR") != std::string::npos;
}

void sendInvalid(Session& session, const std::string& text) {
  session.send(robotkit::createSigString("notify_invalid_request", text));
}

// Press, then release at once, so a repeated request raises its event again.
std::string press(Session& session, const ButtonPair& pair) {
  session.publishJoy(makeJoy(&pair));
  session.publishJoy(makeJoy(nullptr));
  return responseResult(session.state());
}

// A motion request past the connection's rate, or while an outside
// emergency stop is held, is refused like one the robot's status refuses;
// the emergency stop never goes through here.
std::string pressLimited(Session& session, const ButtonPair& pair) {
  if (!session.allowMotion()) return "fail_status";
  if (session.state().stop_held || DiagHub::instance().outsideStopHeld()) {
    ROBOTKIT_LOG(robotkit::LOG_WARN, "motion request refused: the outside emergency stop is held");
    return "fail_status";
  }
  // Not forwarded while the joints hold until a calibration: the robot
  // would take the motion and report it while its joints stay where they are.
  if (!session.state().uncalibrated.empty()) return "fail_motor";
  return press(session, pair);
}

}  // namespace

quor::sensor_msgs::Joy makeJoy(const ButtonPair* pair) {
  quor::sensor_msgs::Joy joy;
  joy.axes.assign(kJoyAxes, 0.0f);
  joy.buttons.assign(kJoyButtons, 0);
  if (pair) {
    joy.buttons[pair->first] = 1;
    joy.buttons[pair->second] = 1;
  }
  return joy;
}

bool lightRequest(int n, quor::peripheral::PeripheralSrv::Request& request) {
  if (n < 1 || n > 21) return false;
  request.dev_type = 2;
  const int group = (n - 1) / 7;  // 0, 1, 2
  static const int kCmd[3] = {1, 3, 4};
  request.dev_cmd = static_cast<int8_t>(kCmd[group]);
  request.data = {0, 0, static_cast<uint8_t>(n - 7 * group)};
  return true;
}

void handleRequest(Session& session, const std::string& text) {
  try {
    Object sig = robotkit::parseSigToJson(text);
    if (!robotkit::isSigValid(sig)) {
      sendInvalid(session, text);
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "Invalid msg: %s", text.c_str());
      return;
    }
    const std::string accid = robotkit::getSigString(sig["accid"]);
    const std::string title = robotkit::getSigString(sig["title"]);
    const std::string guid = robotkit::getSigString(sig["guid"]);
    const long timestamp = clampTimestamp(robotkit::getSigNumber(sig["timestamp"]));
    if (title.size() < 7) throw std::out_of_range("title shorter than 7 characters: " + title);
    const std::string reply_title = "response" + title.substr(7);

    Object data;
    if (sig["data"].isObject()) data = static_cast<const Object&>(sig["data"]);
    const Object& in = data;

    std::string result = "fail_invalid_cmd";
    bool reply = true;
    if (accid != session.accid()) {
      result = "fail_invalid_accid";
    } else if (title == "request_twist") {
      if (in.has("x") && in.has("y") && in.has("z")) {
        const double x = robotkit::getSigNumber(in["x"]);
        const double y = robotkit::getSigNumber(in["y"]);
        const double z = robotkit::getSigNumber(in["z"]);
        if (!std::isnan(x) && !std::isnan(y) && !std::isnan(z)) {
          quor::geometry_msgs::Twist t;
          t.linear.x = clampUnit(x);
          t.linear.y = clampUnit(y);
          t.angular.z = clampUnit(z);
          session.publishTwist(t);
          reply = false;
        }
      }
    } else if (title == "request_stand_mode") {
      result = pressLimited(session, kStandButtons);
    } else if (title == "request_walk_mode") {
      result = pressLimited(session, kWalkButtons);
    } else if (title == "request_sitdown") {
      result = pressLimited(session, kSitButtons);
    } else if (title == "request_emgy_stop") {
      result = press(session, kEmgyButtons);
    } else if (title == "request_recover") {
      if (session.state().status == "ERROR_FALLOVER") result = pressLimited(session, kRecoverButtons);
      else result = "fail_no_fallover";
    } else if (title == "request_base_height") {
      if (in.has("direction")) {
        const double d = robotkit::getSigNumber(in["direction"]);
        int n = 0;
        if (refusesHeight(session.state().status)) result = "fail_status";
        else if (!toInt(d, &n) || (n != 1 && n != -1)) result = "fail_invalid_cmd";
        else result = pressLimited(session, n == 1 ? kHeightUpButtons : kHeightDownButtons);
      }
    } else if (title == "request_enable_imu") {
      if (in.has("enable")) {
        session.enableImu(robotkit::getSigBool(in["enable"]));
        result = responseResult(session.state());
      }
    } else if (title == "request_enable_odom") {
      if (in.has("enable")) {
        session.enableOdom(robotkit::getSigBool(in["enable"]));
        result = "success";
      }
    } else if (title == "request_stair_mode") {
      if (in.has("enable")) {
        session.publishStair(robotkit::getSigBool(in["enable"]));
        result = responseResult(session.state());
      }
    } else if (title == "request_light_effect") {
      if (in.has("effect")) {
        const double e = robotkit::getSigNumber(in["effect"]);
        int n = 0;
        quor::peripheral::PeripheralSrv::Request req;
        if (!toInt(e, &n)) {
          ROBOTKIT_LOG(robotkit::LOG_ERROR, "ERROR: Unknow light effect type: %g.\n", e);
        } else if (!lightRequest(n, req)) {
          ROBOTKIT_LOG(robotkit::LOG_ERROR, "ERROR: Unknow light effect type: %d.\n", n);
        } else {
          // The reply follows when the call ends; the service may be slow
          // or silent, and nothing else waits for it.
          ROBOTKIT_LOG(robotkit::LOG_DEBUG, "accid: %s, title: %s, guid: %s, timestamp: %ld", accid.c_str(),
                       title.c_str(), guid.c_str(), timestamp);
          session.callPeripheral(req, [reply_title, guid, data](bool answered) mutable {
            data["result"] = UnknownElement(std::string(answered ? "success" : "fail_light_effect"));
            return robotkit::createSigString(reply_title, guid, data);
          });
          return;
        }
      }
    }
    if (!reply) return;
    // Requests are logged at INFO by the server, at most once a second per
    // connection; the details of each one at DEBUG.
    ROBOTKIT_LOG(robotkit::LOG_DEBUG, "accid: %s, title: %s, guid: %s, timestamp: %ld", accid.c_str(), title.c_str(),
                 guid.c_str(), timestamp);
    data["result"] = UnknownElement(result);
    if (result == "fail_motor") {
      const ConnState now = session.state();
      if (!now.uncalibrated.empty()) data["reason"] = UnknownElement(now.uncalibrated);
    }
    session.send(robotkit::createSigString(reply_title, guid, data));
  } catch (const std::exception& e) {
    sendInvalid(session, text);
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s", e.what());
  }
}

}  // namespace signaling
