#pragma once
// The 1 kHz loop: newest inputs in, the locomotion objects in order, the
// gated joint command and the state out.
#include <time.h>

#include <cstdint>
#include <functional>

#include <sensor_msgs/Joy.h>

#include "quor/os/time.h"

class UserParameterHandler;
class Estimator;
class GaitScheduler;
class Planner;
class Controller;
class UserInterface;
struct DataSets;

// Observers for measurements (the benchmark); empty in the program.
struct LoopHooks {
  // After every cycle: time spent in steps 1 to 15 and the time since the
  // previous cycle began (0 for the first), in nanoseconds.
  std::function<void(std::int64_t body_ns, std::int64_t period_ns)> onCycle;
};

struct LoopContext {
  UserParameterHandler* param = nullptr;
  DataSets* dataSets = nullptr;
  quor::sensor_msgs::Joy* joy = nullptr;  // what the user interface reads
  Estimator* estimator = nullptr;
  GaitScheduler* gaitScheduler = nullptr;
  Planner* planner = nullptr;
  Controller* controller = nullptr;
  UserInterface* userInterface = nullptr;
  quor::Rate* rate = nullptr;
  struct timespec reference {};  // monotonic
  const LoopHooks* hooks = nullptr;
};

// The loop thread's body: opens the gate for ctrl_mode 0, subscribes the
// diagnostics and runs cycles until exitrequest is raised.
void controlLoop(LoopContext& ctx);
// One cycle (steps 1 to 15) with cycle counter `counter`.
void runCycle(LoopContext& ctx, std::uint64_t counter);
