#pragma once
// Exchange record between the model-based controller's planner and the MPC
// solver thread. The planner writes `mpc_input` and reads `mpc_output`; the
// solver thread reads `mpc_input` (never waiting) and writes `mpc_output`.
#include <controller_msgs/MPCInput.h>
#include <controller_msgs/MPCOutput.h>

#include "quor/realtime_tools/realtime_buffer.h"

struct MPCData {
  quor::realtime_tools::RealtimeBuffer<quor::controller_msgs::MPCInput> mpc_input;
  quor::realtime_tools::RealtimeBuffer<quor::controller_msgs::MPCOutput> mpc_output;
};
