#include "quor/tools/controllerhost/control_loop.h"

#include <pthread.h>

#include <cstdlib>
#include <exception>

#include "quor/os/core.h"
#include "quor/os/time.h"

namespace quor {
namespace controllerhost {

void controlLoop(quor::robot_common::RobotHW& hardware,
                 quor::controller_manager::ControllerManager& manager, int update_rate, int cpu_affinity,
                 const std::atomic<bool>& exited) {
  pthread_setname_np(pthread_self(), "hardware_update");
  if (cpu_affinity >= 0) quor::cpu::setaffinity(cpu_affinity);

  hardware.update_rate = static_cast<double>(update_rate);
  quor::Rate rate(update_rate);
  // Controllers time themselves from update_rate; the period is fixed.
  const quor::Duration period(0, 100000000);

  while (!exited) {
    hardware.read(quor::Time::now(), period);
    try {
      manager.update(quor::Time::now(), period, false);
    } catch (const std::exception& e) {
      quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, "controlLoop", true, "Controller update failed: %s", e.what());
      std::abort();
    } catch (...) {
      quor::mtrace(quor::TRACE_ERROR, __FILE__, __LINE__, "controlLoop", true, "Controller update failed: unknown exception");
      std::abort();
    }
    hardware.write(quor::Time::now(), period);
    rate.sleep();
  }
}

}  // namespace controllerhost
}  // namespace quor
