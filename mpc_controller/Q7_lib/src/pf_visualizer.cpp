#include "Q7/pf_visualizer.h"

namespace pf_visualizer {
namespace {

quor::std_msgs::ColorRGBA rgba(Color c, double alpha) {
  static const float table[5][3] = {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}, {1, 1, 0}, {1, 1, 1}};
  const int i = static_cast<int>(c) >= 0 && static_cast<int>(c) < 5 ? static_cast<int>(c) : 4;
  quor::std_msgs::ColorRGBA out;
  out.r = table[i][0];
  out.g = table[i][1];
  out.b = table[i][2];
  out.a = static_cast<float>(alpha);
  return out;
}

quor::geometry_msgs::Point point(const Eigen::Vector3d& v) {
  quor::geometry_msgs::Point p;
  p.x = v.x();
  p.y = v.y();
  p.z = v.z();
  return p;
}

quor::visualization_msgs::Marker base(int type) {
  quor::visualization_msgs::Marker m;
  m.type = type;
  m.action = quor::visualization_msgs::Marker::ADD;
  m.pose.orientation.w = 1.0;
  return m;
}

quor::visualization_msgs::Marker arrow(const Eigen::Vector3d& from, const Eigen::Vector3d& to, Color color,
                                       double alpha) {
  auto m = base(quor::visualization_msgs::Marker::ARROW);
  m.points = {point(from), point(to)};
  m.scale.x = 0.01;  // shaft diameter
  m.scale.y = 0.02;  // head diameter
  m.scale.z = 0.03;  // head length
  m.color = rgba(color, alpha);
  return m;
}

}  // namespace

quor::std_msgs::Header getHeaderMsg(const std::string& frame, const quor::Time& time) {
  quor::std_msgs::Header h;
  h.frame_id = frame;
  h.stamp = time;
  return h;
}

quor::visualization_msgs::Marker getLineMarker(const std::vector<quor::geometry_msgs::Point>& points, bool flag,
                                               Color color, double width) {
  auto m = base(quor::visualization_msgs::Marker::LINE_STRIP);
  m.points = points;
  m.scale.x = width;
  m.color = rgba(color, flag ? 1.0 : 0.3);
  return m;
}

quor::visualization_msgs::Marker getArrowAtPointMsg(const Eigen::Vector3d& vector, const Eigen::Vector3d& point,
                                                    Color color) {
  return arrow(point, point + vector, color, 1.0);
}

quor::visualization_msgs::Marker getFootMarker(const Eigen::Vector3d& position, bool flag, Color color, double size,
                                               double alpha) {
  auto m = base(quor::visualization_msgs::Marker::SPHERE);
  m.pose.position = point(position);
  m.points = {point(position)};
  m.scale.x = m.scale.y = m.scale.z = size;
  m.color = rgba(color, flag ? 1.0 : alpha);
  return m;
}

quor::visualization_msgs::Marker getForceMarker(const Eigen::Vector3d& force, const Eigen::Vector3d& position,
                                                bool flag, Color color, double scale) {
  const Eigen::Vector3d tip = scale != 0.0 ? position + force / scale : position;
  return arrow(position, tip, color, flag ? 1.0 : 0.3);
}

}  // namespace pf_visualizer
