#pragma once
// Handling of one SDK request text: envelope and account checks, dispatch on
// the title, and the reply. The connection's effects go through `Session`, so
// the rules can be exercised without sockets or a node.
#include <functional>
#include <string>

#include <geometry_msgs/Twist.h>
#include <peripheral/PeripheralSrv.h>
#include <sensor_msgs/Joy.h>

#include "signaling/state.h"

namespace signaling {

// Gamepad button indices of the motion requests (the behaviour
// application's joystick map gives them their meaning).
struct ButtonPair {
  int first;
  int second;
};
constexpr int kJoyButtons = 18;
constexpr int kJoyAxes = 4;
constexpr ButtonPair kStandButtons{1, 4};     // L1+B: prepare
constexpr ButtonPair kWalkButtons{3, 4};      // L1+Y
constexpr ButtonPair kSitButtons{0, 4};       // L1+A
constexpr ButtonPair kEmgyButtons{2, 4};      // L1+X: damping
constexpr ButtonPair kRecoverButtons{3, 6};   // L2+Y
constexpr ButtonPair kHeightUpButtons{7, 12};   // R1+up
constexpr ButtonPair kHeightDownButtons{7, 13};  // R1+down

class Session {
 public:
  virtual ~Session() = default;
  virtual std::string accid() = 0;
  virtual ConnState state() = 0;
  virtual void enableImu(bool on) = 0;
  virtual void enableOdom(bool on) = 0;
  virtual void publishJoy(const quor::sensor_msgs::Joy& joy) = 0;
  virtual void publishTwist(const quor::geometry_msgs::Twist& twist) = 0;
  virtual void publishStair(bool enable) = 0;
  // Calls the peripheral service without holding the caller; when the call
  // ends, `reply(answered)` gives the reply text, which keeps its place
  // among the connection's replies.
  virtual void callPeripheral(const quor::peripheral::PeripheralSrv::Request& request,
                              std::function<std::string(bool answered)> reply) = 0;
  // Queues one reply, after every reply of an earlier request.
  virtual void send(const std::string& text) = 0;
  // Whether one more motion request (one that presses gamepad buttons) may
  // go through now; the emergency stop does not ask.
  virtual bool allowMotion() { return true; }
};

// Motion requests one connection may make per second.
constexpr int kMotionPerSecond = 5;

// The emulated gamepad message with only `pair` pressed (or all released).
quor::sensor_msgs::Joy makeJoy(const ButtonPair* pair);

// Fills the peripheral request of light effect `n`; false for n outside 1..21.
bool lightRequest(int n, quor::peripheral::PeripheralSrv::Request& request);

// Handles one received text. Every outcome is a reply, an invalid-request
// notification or, for an accepted velocity request, nothing.
void handleRequest(Session& session, const std::string& text);

}  // namespace signaling
