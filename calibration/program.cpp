// Program frame of both calibration programs: robot type, the controller,
// the 500 Hz loop with its joint-state hand-over and, in the point/wheel-foot
// program, the transforms of the robot model for a visualiser.
#include "calibration/program.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

#include <kdl/tree.hpp>

#include "calibration/calibration_controller.h"
#include "platform/kdl_parser/kdl_parser.h"
#include "quor/robot_state_publisher/robot_state_publisher.h"
#include "platform/urdf/model.h"
#include "robotkit/imptdata.h"

namespace calibration {

namespace {

std::string robotType;
uint64_t iter_ = 1;

std::vector<std::string> joint_names_;
std::map<std::string, double> joint_position_;
std::unique_ptr<quor::robot_state_publisher::RobotStatePublisher> robot_state_publisher_ptr_;

}  // namespace

int32_t motor_num_ = 6;
JointState* atomic_robot_state_ = nullptr;
std::atomic<bool> atomic_robotstate_on_{false};
JointState robot_state_;
std::shared_ptr<quor::Subscriber<JointState>> robot_state_sub_;

void quorSubPubBegin() {
  const size_t n = static_cast<size_t>(motor_num_);
  atomic_robot_state_ = new JointState();
  atomic_robot_state_->na = static_cast<uint32_t>(n);
  atomic_robot_state_->q.assign(n, 0.0f);
  atomic_robot_state_->v.assign(n, 0.0f);
  atomic_robot_state_->vd.assign(n, 0.0f);
  atomic_robot_state_->tau.assign(n, 0.0f);
  robot_state_ = *atomic_robot_state_;
  robot_state_sub_ = std::make_shared<quor::Subscriber<JointState>>(
      "RobotStatePointFoot", [](const std::shared_ptr<const JointState>& msg) {
        // The loop copies the record while the flag is raised: write only
        // while it is lowered, and never a state too short for the robot.
        if (atomic_robotstate_on_.load(std::memory_order_acquire)) return;
        if (msg->q.size() < static_cast<size_t>(motor_num_)) return;
        JointState& r = *atomic_robot_state_;
        r.caller_id = msg->caller_id;
        r.header = msg->header;
        r.names = msg->names;
        r.q = msg->q;
        r.v = msg->v;
        r.vd = msg->vd;
        r.tau = msg->tau;
        r.na = msg->na;
        atomic_robotstate_on_.store(true, std::memory_order_seq_cst);
        std::this_thread::yield();
      });
  quor::nh()->subscribe(*robot_state_sub_, false, false, -1);
}

bool takeJointState() {
  if (!atomic_robotstate_on_.load(std::memory_order_acquire)) return false;
  robot_state_ = *atomic_robot_state_;
  atomic_robotstate_on_.store(false, std::memory_order_seq_cst);
  return true;
}

namespace {

void setupVisualizer(const std::string& urdf_path) {
  joint_names_ = tableForType(robotType).names;
  quorurdf::Model model;
  model.initFile(urdf_path);
  KDL::Tree tree("root");
  quor::kdl_parser::treeFromUrdfModel(model, tree);
  if (!robot_state_publisher_ptr_)
    robot_state_publisher_ptr_ = std::make_unique<quor::robot_state_publisher::RobotStatePublisher>(tree, model, true);
}

void updateJointStateToQUOR() {
  for (int i = 0; i < motor_num_ && static_cast<size_t>(i) < joint_names_.size(); ++i)
    if (static_cast<size_t>(i) < robot_state_.q.size())
      joint_position_[joint_names_[static_cast<size_t>(i)]] = static_cast<double>(robot_state_.q[static_cast<size_t>(i)]);
  if (robot_state_publisher_ptr_) robot_state_publisher_ptr_->publishTransforms(joint_position_, quor::Time::now());
}

}  // namespace

int runProgram(bool solefoot) {
  const char* node = solefoot ? "solefoot_calibration_node" : "pointfoot_calibration_node";
  quor::init(node, {}, 0, "127.0.0.1", true);
  const std::string sn = robotkit::ImptData::getSN();
  robotType = robotTypeOf(sn);
  if (robotType.empty()) {
    quor::mtrace(quor::TRACE_ERROR, "calibration", __LINE__, "main", true, "Robot serial number is empty!");
    return 0;
  }
  std::cerr << "Robot Type: " << robotType << std::endl;
  if (solefoot && robotType != "SF_KEST1") {
    quor::mtrace(quor::TRACE_ERROR, "calibration", __LINE__, "main", true, "It is not Sole Robot!!!");
    return 0;
  }
  motor_num_ = solefoot || robotType == "WF_KEST1" || robotType == "SF_KEST1" ? 8 : 6;

  // Lives until the process ends: its threads and callbacks use it.
  auto* controller =
      new CalibrationController(solefoot ? Rules::soleFoot() : Rules::pointWheelFoot());
  controller->connect();
  if (!solefoot)
    setupVisualizer(quor::path::etc() + "/robot_description/pointfoot/" + modelPart(sn) + "/urdf/robot.urdf");

  quor::Rate rate(500.0);
  quorSubPubBegin();
  while (quor::nh()->ok()) {
    takeJointState();
    if (!solefoot && iter_ % 30 == 0) updateJointStateToQUOR();
    rate.sleep();
    ++iter_;
  }
  (void)controller;
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace calibration
