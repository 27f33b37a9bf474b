#pragma once
// Interim exchange record between the planner and the MPC thread, used only
// while libOrvelLib does not provide SRGB_MPC/MPCData.h itself. Same layout
// and names as the library's record.
#include <controller_msgs/MPCInput.h>
#include <controller_msgs/MPCOutput.h>

#include "quor/realtime_tools/realtime_buffer.h"

struct MPCData {
  quor::realtime_tools::RealtimeBuffer<quor::controller_msgs::MPCInput> mpc_input;
  quor::realtime_tools::RealtimeBuffer<quor::controller_msgs::MPCOutput> mpc_output;
};
