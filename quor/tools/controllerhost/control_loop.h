#pragma once
// The host's "hardware_update" loop: read, manager update, write, paced at
// the controller file's rate.
#include <atomic>

#include "quor/controller_manager/controller_manager.h"
#include "quor/robot_common/robot_hw.h"

namespace quor {
namespace controllerhost {

// Runs on the calling thread until `exited` is set, then returns. Names the
// thread, pins it when `cpu_affinity` >= 0 and sets the hardware's
// update_rate first. An exception out of a controller is logged with its text
// and aborts the process.
void controlLoop(quor::robot_common::RobotHW& hardware,
                 quor::controller_manager::ControllerManager& manager, int update_rate, int cpu_affinity,
                 const std::atomic<bool>& exited);

}  // namespace controllerhost
}  // namespace quor
