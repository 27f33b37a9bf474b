#include "imu/imu_filter/src/node_common.h"

#include <cstdio>
#include <iostream>

#include "imu/imu_filter/src/eskf.h"
#include "quor/os/program_options.h"
#include "robotkit/diagnostics.h"

namespace imu_node {

namespace po = quor::program_options;

int start(int argc, char** argv, std::string& device_name, std::string& topic_name) {
  const po::value_parser text = po::option_value::parse_string;
  const po::options_description desc = {
      {'h', "help", nullptr, nullptr, "produce help message"},
      {'d', "dev", &device_name, text, "Devices name, default: \"/dev/ttyUSB0\""},
      {'t', "topic", &topic_name, text, "Publisher topic, default: \"/ImuData\""},
  };
  try {
    const po::variables_map vm = po::parse_command_line(argc, argv, desc);
    if (vm.count("help")) {
      std::cout << desc;
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << argv[0] << ": " << e.what() << "\n" << desc;
    return 2;
  }
  if (!quor::init("eskf_node", onShutdown, 0, "127.0.0.1", true)) {
    std::cerr << argv[0] << ": cannot join the middleware\n";
    return 1;
  }
  return -1;
}

void sendReceiveDataError() { robotkit::Diagnostics::publish("imu", 1, 2, "ReceiveData error"); }

void onShutdown() {
  sendReceiveDataError();
  quor::Duration(1.0).wallSleep();
  quor::shutdown();
}

void fillEstimatorState(quor::estimator_msgs::EstimatorState& msg) {
  const estimator_state_s* s = eskf_get_state();
  msg.orientation.w = s->q[0];
  msg.orientation.x = s->q[1];
  msg.orientation.y = s->q[2];
  msg.orientation.z = s->q[3];
  for (int i = 0; i < 3; ++i) {
    msg.euler[i] = s->euler[i];
    msg.vel[i] = s->vel[i];
    msg.pos[i] = s->pos[i];
    msg.gb[i] = s->gb[i];
    msg.ab[i] = s->ab[i];
    msg.gyr[i] = s->gyr[i];
    msg.acc[i] = s->acc[i];
    msg.mag[i] = s->mag[i];
  }
  msg.roll_acc = s->roll_acc;
  msg.pitch_acc = s->pitch_acc;
  msg.yaw_mag = s->yaw_mag;
  msg.yaw_mag_raw = s->yaw_mag_raw;
  msg.yaw_mag_offset = s->yaw_mag_offset;
  msg.mag_test_ratio = s->mag_test_ratio;
  msg.mag_test_flag = s->mag_test_flag;
}

void fillImuData(quor::controller_msgs::IMUData& msg) {
  const estimator_state_s* s = eskf_get_state();
  float R[9], e[3];
  eskf_quat_to_dcm(s->q, R);
  eskf_dcm_to_euler(R, e);  // the attitude after this step
  for (int i = 0; i < 4; ++i) msg.quat[i] = s->q[i];
  for (int i = 0; i < 3; ++i) {
    msg.euler[i] = e[i];
    msg.acc[i] = s->acc[i];
    msg.gyro[i] = s->gyr[i];
  }
}

void fillEstimatorStatus(quor::estimator_msgs::EstimatorStatus& msg) {
  const estimator_status_s* st = eskf_get_status();
  msg.gyr_mag_filt = st->gyr_mag_filt;
  msg.gyr_vibration_metric = st->gyr_vibration_metric;
  msg.acc_mag_filt = st->acc_mag_filt;
  msg.acc_vibration_metric = st->acc_vibration_metric;
  msg.mag_norm = st->mag_norm;
  for (int i = 0; i < 2; ++i) {
    msg.mag_disturb_metric[i] = st->mag_disturb_metric[i];
    msg.mag_disturb_ref[i] = st->mag_disturb_ref[i];
    msg.mag_disturb_ref_new[i] = st->mag_disturb_ref_new[i];
  }
  msg.in_reset = st->in_reset;
  msg.in_hign_motion = st->in_hign_motion;
  msg.in_mag_disturb = st->in_mag_disturb;
}

void ensurePublisher(std::shared_ptr<quor::Publisher>& pub, const char* topic, const quor::Msg& prototype) {
  if (pub) return;
  pub = std::make_shared<quor::Publisher>(topic, prototype);
  quor::nh()->advertise(*pub, false, 50);
}

}  // namespace imu_node
