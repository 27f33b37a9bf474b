#pragma once
// Test support: a small URDF with one joint of each kind the tools handle:
// revolute (tilted axis), prismatic, fixed, continuous, and a revolute
// joint that mimics another (multiplier 2, offset 0.1).
#include <fstream>
#include <string>

namespace quortest {

inline const char* kTestRobotUrdf = R"(<?xml version="1.0"?>
<robot name="testbot">
  <link name="base_Link"/>
  <link name="arm">
    <inertial>
      <origin xyz="0.1 0.02 -0.03" rpy="0.3 -0.2 0.5"/>
      <mass value="1.5"/>
      <inertia ixx="0.01" ixy="0.001" ixz="-0.002" iyy="0.02" iyz="0.003" izz="0.03"/>
    </inertial>
  </link>
  <link name="slider"/>
  <link name="tool"/>
  <link name="twin"/>
  <link name="wheel"/>
  <joint name="shoulder" type="revolute">
    <parent link="base_Link"/><child link="arm"/>
    <origin xyz="0.1 -0.2 0.3" rpy="0.2 0.4 -0.6"/>
    <axis xyz="0.3 0.5 0.8"/>
    <limit lower="-3" upper="3" effort="1" velocity="1"/>
  </joint>
  <joint name="extend" type="prismatic">
    <parent link="arm"/><child link="slider"/>
    <origin xyz="0 0.05 0.4" rpy="-0.5 0 0.1"/>
    <axis xyz="0 0 1"/>
    <limit lower="-1" upper="1" effort="1" velocity="1"/>
  </joint>
  <joint name="mount" type="fixed">
    <parent link="slider"/><child link="tool"/>
    <origin xyz="0.02 0 0.1" rpy="0 1.2 0"/>
  </joint>
  <joint name="shoulder_twin" type="revolute">
    <parent link="base_Link"/><child link="twin"/>
    <origin xyz="-0.1 0.2 0.3" rpy="0 0 0.3"/>
    <axis xyz="1 0 0"/>
    <limit lower="-3" upper="3" effort="1" velocity="1"/>
    <mimic joint="shoulder" multiplier="2" offset="0.1"/>
  </joint>
  <joint name="spin" type="continuous">
    <parent link="tool"/><child link="wheel"/>
    <origin xyz="0 0 0.05" rpy="0 0 0"/>
    <axis xyz="0 1 0"/>
  </joint>
</robot>
)";

inline std::string writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

}  // namespace quortest
