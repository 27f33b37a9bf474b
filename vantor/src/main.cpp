// vantor: the robot's behaviour application. Gamepad, SDK velocity, device
// status and diagnostics become events; a behaviour tree read from the etc
// directory turns them into controller switches, lights and state changes.
#include "quor/os/quor.h"
#include "vantor/src/event_triggler.h"
#include "vantor/src/kest.h"

int main() {
  quor::init("Kest", {}, 0, "127.0.0.1", true);
  zelk::kest::initConfig();
  ROBOTKIT_LOG(robotkit::LOG_INFO, "------------kest start---------------");
  zelk::kest::Kest::getInstance()->run();
  zelk::kest::EventTriggler::getInstance();
  quor::spin();
  quor::shutdown();
  ROBOTKIT_LOG(robotkit::LOG_INFO, "------------kest exit---------------");
  return 0;
}
