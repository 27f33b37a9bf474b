#pragma once
// A 12-joint JointCmd as the joint loop sends it, for tests and benchmarks.
#include <controller_msgs/JointCmd.h>

#include <string>

namespace quortest {

inline quor::controller_msgs::JointCmd jointCmd(uint32_t seq) {
  quor::controller_msgs::JointCmd cmd;
  cmd.header.seq = seq;
  cmd.na = 12;
  for (int i = 0; i < 12; ++i) {
    cmd.names.push_back("joint_" + std::to_string(i));
    cmd.q.push_back(0.1f * i);
    cmd.v.push_back(0.f);
    cmd.tau.push_back(0.f);
    cmd.kp.push_back(40.f);
    cmd.kd.push_back(1.f);
    cmd.mode.push_back(1);
  }
  return cmd;
}

}  // namespace quortest
