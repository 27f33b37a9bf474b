// IMU driver node: reads the IMU's measurement frames from its serial line,
// runs one filter step per frame and publishes "/EstimatorState", "/ImuData"
// and "/EstimatorStatus"; reports its health as the diagnostic "imu".
#include <diagnostic_msgs/DiagnosticValue.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "imu/imu_filter/src/eskf.h"
#include "imu/imu_filter/src/node_common.h"
#include "imu/imu_filter/src/xlink.h"
#include "platform/serial/serial.h"
#include "quor/os/quor.h"
#include "robotkit/diagnostics.h"
#include "robotkit/mtrace.h"

extern char** environ;

namespace {

std::string device_name_ = "/dev/ttyUSB0";
std::string topic_name_ = "/ImuData";  // accepted for compatibility; the topic stays "/ImuData"
serial::Serial sp_;
xlink_status xlink_status_;
xlink_data xlink_data_;
double imu_mcu_timestamp_ = 0.0;
quor::controller_msgs::IMUData imu_data_;
quor::estimator_msgs::EstimatorState estimator_state_msg_;
quor::estimator_msgs::EstimatorStatus estimator_status_msg_;
std::shared_ptr<quor::Publisher> estimator_state_pub_;
std::shared_ptr<quor::Publisher> imu_pub_;
std::shared_ptr<quor::Publisher> estimator_status_pub_;

// Low-latency mode for every USB serial port we may use. setserial is run
// directly with an argument vector: a device name never reaches a shell.
void setserialLowLatency() {
  for (const serial::PortInfo& port : serial::list_ports()) {
    if (port.port.rfind("/dev/ttyUSB", 0) != 0) continue;
    if (access(port.port.c_str(), R_OK | W_OK) != 0) continue;
    char* argv[] = {const_cast<char*>("setserial"), const_cast<char*>(port.port.c_str()),
                    const_cast<char*>("low_latency"), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "setserial", nullptr, nullptr, argv, environ) == 0) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    const std::string cmd = "setserial " + port.port + " low_latency";
    robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, "setserial_low_latency", "%s", cmd.c_str());
  }
}

// Ends the process once the device path is gone; the launcher starts it again.
void deviceWatch() {
  while (quor::nh()->ok()) {
    struct stat st;
    if (stat(device_name_.c_str(), &st) != 0) {
      robotkit::mtrace(robotkit::LOG_ERROR, __FILE__, __LINE__, __func__, "%s is gone: %s",
                       device_name_.c_str(), std::strerror(errno));
      std::fflush(nullptr);
      _exit(1);
    }
    quor::Duration(1.0).wallSleep();
  }
}

// The first "imu" value follows start-up within milliseconds, before
// discovery may have linked anyone; wait up to 0.5 s for a listener of
// "/diagnostics_value" so that value is not lost.
void waitForDiagnosticsListener() {
  quor::Publisher probe("/diagnostics_value", quor::diagnostic_msgs::DiagnosticValue());
  probe.advertise(quor::nh(), false, 1);
  for (int i = 0; i < 50 && probe.getNumSubscribers() == 0; ++i) quor::Duration(0.01).wallSleep();
}

float limitDt(float dt) { return dt > 0.02f ? 0.02f : (dt < 0.001f ? 0.001f : dt); }

void processFrame() {
  const uint32_t kept_time = xlink_data_.sample_time;
  xlink_decode(xlink_status_.payload, xlink_status_.length, xlink_data_);

  const double q0 = xlink_data_.quat[0], q1 = xlink_data_.quat[1], q2 = xlink_data_.quat[2],
               q3 = xlink_data_.quat[3];
  estimator_state_msg_.xeuler[0] = std::atan2(2 * (q0 * q1 + q2 * q3), q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3);
  estimator_state_msg_.xeuler[1] = std::asin(std::clamp(2 * (q0 * q2 - q1 * q3), -1.0, 1.0));
  estimator_state_msg_.xeuler[2] = std::atan2(2 * (q0 * q3 + q1 * q2), q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3);

  // Double precision: a float loses the 0.1 ms ticks after half an hour.
  imu_mcu_timestamp_ = static_cast<double>(xlink_data_.sample_time) * 1e-4;
  // Unsigned difference: a counter wrap still gives the true small step.
  const uint32_t ticks = xlink_data_.sample_time - kept_time;
  const float dt = limitDt(static_cast<float>(ticks) * 1e-4f);

  const double* w = xlink_data_.gyro;
  const double* a = xlink_data_.acc;
  const double* m = xlink_data_.mag;
  eskf_update(matrix::Vector3<float>(static_cast<float>(w[0]), static_cast<float>(w[1]), static_cast<float>(w[2])),
              matrix::Vector3<float>(static_cast<float>(a[0]), static_cast<float>(a[1]), static_cast<float>(a[2])),
              matrix::Vector3<float>(static_cast<float>(m[0]), static_cast<float>(m[1]), static_cast<float>(m[2])),
              dt);

  imu_node::fillEstimatorState(estimator_state_msg_);
  estimator_state_msg_.mcu_time_stamp = imu_mcu_timestamp_;
  imu_node::publishStamped(estimator_state_pub_, "/EstimatorState", "eskf_state", estimator_state_msg_);
  imu_node::fillImuData(imu_data_);
  imu_node::publishStamped(imu_pub_, "/ImuData", "zelk", imu_data_);
  imu_node::fillEstimatorStatus(estimator_status_msg_);
  imu_node::publishStamped(estimator_status_pub_, "/EstimatorStatus", "eskf_status", estimator_status_msg_);
}

// Returns false when the device failed.
bool readLoop() {
  uint8_t buf[1024];
  try {
    while (quor::nh()->ok()) {
      const size_t waiting = sp_.available();
      if (waiting == 0) {
        sp_.waitReadable();  // up to the 100 ms read timeout, instead of spinning
        continue;
      }
      const size_t n = sp_.read(buf, std::min(waiting, sizeof buf));
      for (size_t i = 0; i < n; ++i) {
        if (xlink_parse(xlink_status_, buf[i]) && xlink_status_.msg_id == XLINK_MTDATA2) processFrame();
      }
      quor::Duration(0.002).wallSleep();
    }
  } catch (const serial::IOException& e) {
    robotkit::mtrace(robotkit::LOG_ERROR, __FILE__, __LINE__, __func__, "%s read failed: %s",
                     device_name_.c_str(), e.what());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rc = imu_node::start(argc, argv, device_name_, topic_name_);
  if (rc >= 0) return rc;

  setserialLowLatency();
  waitForDiagnosticsListener();

  sp_.setTimeout(serial::Timeout(serial::Timeout::max(), 100, 0, 100, 0));
  sp_.setBaudrate(921600);
  sp_.setPort(device_name_);
  try {
    sp_.open();
  } catch (const serial::IOException& e) {
    std::fprintf(stderr, "Unable to open port: %s\n", e.what());
    robotkit::mtrace(robotkit::LOG_ERROR, __FILE__, __LINE__, __func__, "%s is opened failed.",
                     device_name_.c_str());
    std::fprintf(stderr, "%s is opened failed.\n", device_name_.c_str());
    robotkit::Diagnostics::publish("imu", 1, 2, "Device opened failed");
    return 255;
  }
  robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, __func__, "%s is opened.", device_name_.c_str());
  robotkit::Diagnostics::publish("imu", 0, 0, "OK");

  std::thread(deviceWatch).detach();

  eskf_init();
  xlink_status_.state = 0;

  const bool device_ok = readLoop();
  imu_node::sendReceiveDataError();
  sp_.close();
  return device_ok ? 0 : 1;
}
