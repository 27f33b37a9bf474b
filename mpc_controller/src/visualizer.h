#pragma once
// The state picture on "VisualizeStatePointFoot": traces of the base and the
// feet, base and commanded velocity, feet with their contact and the desired
// contact forces, as one marker array every 40th cycle.
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <geometry_msgs/Point.h>

#include "quor/os/quor.h"

struct DataSets;

extern std::shared_ptr<quor::Publisher> visualize_state_pointfoot_pub_;
extern const std::string frameId_;
extern const int feetColorMap_[2];
extern std::vector<quor::geometry_msgs::Point> base_line_positions_, left_foot_line_positions_,
    right_foot_line_positions_;
extern Eigen::Vector3d state_vel_start_point_, state_vel_end_point_, desired_vel_start_point_,
    desired_vel_end_point_;

constexpr std::size_t kBaseTraceMax = 31;
constexpr std::size_t kFootTraceMax = 21;

void setupVisualizer();
void publishStateVisualization(const DataSets& dataSets);
