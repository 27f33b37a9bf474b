#pragma once
// Interim MPC, used only while libOrvelLib does not carry SRGB_MPC_IMPL:
// same constructor, start() and stop() with the same log lines, and a solver
// thread that answers every new input with vertical forces that hold the
// reference height (a critically damped spring on z, shared by the stance
// feet). It is replaced by the library's MPC as soon as that exists.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "SRGB_MPC/MPCData.h"

namespace quor {
class Publisher;
}

namespace SRGB_MPC {

class SRGB_MPC_IMPL {
 public:
  SRGB_MPC_IMPL(unsigned long horizon, double dt, MPCData* data);
  ~SRGB_MPC_IMPL();
  SRGB_MPC_IMPL(const SRGB_MPC_IMPL&) = delete;
  SRGB_MPC_IMPL& operator=(const SRGB_MPC_IMPL&) = delete;

  void start();
  void stop();
  void solverCallback();

 private:
  unsigned long horizon_;
  double dt_;
  MPCData* data_;
  double mass_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::unique_ptr<std::thread> thread_;
  std::shared_ptr<quor::Publisher> input_pub_, output_pub_;
};

}  // namespace SRGB_MPC
