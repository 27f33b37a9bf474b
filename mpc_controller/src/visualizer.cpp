#include "visualizer.h"

#include <visualization_msgs/MarkerArray.h>

#include "Q7/pf_visualizer.h"
#include "data_sets.h"

std::shared_ptr<quor::Publisher> visualize_state_pointfoot_pub_;
const std::string frameId_ = "odom";
const int feetColorMap_[2] = {0, 1};
std::vector<quor::geometry_msgs::Point> base_line_positions_, left_foot_line_positions_, right_foot_line_positions_;
Eigen::Vector3d state_vel_start_point_ = Eigen::Vector3d::Zero(), state_vel_end_point_ = Eigen::Vector3d::Zero(),
                desired_vel_start_point_ = Eigen::Vector3d::Zero(), desired_vel_end_point_ = Eigen::Vector3d::Zero();

namespace {

// Appends `p`, first dropping the oldest point of a full window.
void push(std::vector<quor::geometry_msgs::Point>& window, std::size_t max, const Eigen::Vector3d& p) {
  if (window.size() >= max) window.erase(window.begin());
  quor::geometry_msgs::Point pt;
  pt.x = p.x();
  pt.y = p.y();
  pt.z = p.z();
  window.push_back(pt);
}

}  // namespace

void setupVisualizer() {
  visualize_state_pointfoot_pub_ =
      std::make_shared<quor::Publisher>("VisualizeStatePointFoot", quor::visualization_msgs::MarkerArray());
  quor::nh()->advertise(*visualize_state_pointfoot_pub_, false, 50);
  state_vel_start_point_.setZero();
  state_vel_end_point_.setZero();
  desired_vel_start_point_.setZero();
  desired_vel_end_point_.setZero();
  base_line_positions_.reserve(30);
  left_foot_line_positions_.reserve(20);
  right_foot_line_positions_.reserve(20);
}

void publishStateVisualization(const DataSets& ds) {
  using namespace pf_visualizer;
  const EstimatedState& e = ds.estimatedState;
  const TasksData& t = ds.tasksData;
  const bool contact[2] = {e.footContact[0] != 0, e.footContact[1] != 0};

  quor::visualization_msgs::MarkerArray array;
  array.markers.reserve(9);
  push(base_line_positions_, kBaseTraceMax, e.basePos);
  array.markers.push_back(getLineMarker(base_line_positions_, true, static_cast<Color>(4), 0.01));
  array.markers.back().ns = "base_Pos";

  state_vel_start_point_ = e.baseVelWorld;
  state_vel_end_point_ = e.basePos;
  array.markers.push_back(getArrowAtPointMsg(state_vel_start_point_, state_vel_end_point_, static_cast<Color>(3)));
  array.markers.back().ns = "base_Vel";

  push(left_foot_line_positions_, kFootTraceMax, e.footPos[0]);
  array.markers.push_back(getLineMarker(left_foot_line_positions_, contact[0], static_cast<Color>(0), 0.01));
  array.markers.back().ns = "left_foot_traj";
  push(right_foot_line_positions_, kFootTraceMax, e.footPos[1]);
  array.markers.push_back(getLineMarker(right_foot_line_positions_, contact[1], static_cast<Color>(1), 0.01));
  array.markers.back().ns = "right_foot_traj";

  desired_vel_start_point_ = Eigen::Vector3d(3.0 * ds.userCmd.vxCmd, 3.0 * ds.userCmd.vyCmd, 0.0);
  desired_vel_end_point_ = e.basePos;
  array.markers.push_back(getArrowAtPointMsg(desired_vel_start_point_, desired_vel_end_point_, static_cast<Color>(2)));
  array.markers.back().ns = "user_cmd";

  array.markers.push_back(getFootMarker(e.footPos[0], contact[0], static_cast<Color>(feetColorMap_[0]), 0.03, 0.3));
  array.markers.back().ns = "leftFootContact";
  array.markers.push_back(getFootMarker(e.footPos[1], contact[1], static_cast<Color>(feetColorMap_[1]), 0.03, 0.3));
  array.markers.back().ns = "rightFootContact";
  array.markers.push_back(getForceMarker(t.footForceDes[0], e.footPos[0], contact[0], static_cast<Color>(4), 1000.0));
  array.markers.back().ns = "leftFootForce";
  array.markers.push_back(getForceMarker(t.footForceDes[1], e.footPos[1], contact[1], static_cast<Color>(4), 1000.0));
  array.markers.back().ns = "rightFootForce";

  const quor::std_msgs::Header header = getHeaderMsg(frameId_, quor::Time::now());
  for (std::size_t i = 0; i < array.markers.size(); ++i) {
    array.markers[i].header = header;
    array.markers[i].id = static_cast<int32_t>(i);
  }
  visualize_state_pointfoot_pub_->publish(array);
}
