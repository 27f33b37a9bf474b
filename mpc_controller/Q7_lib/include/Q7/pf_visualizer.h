#pragma once
// Marker builders for the point-foot state picture: plain line, arrow and
// sphere markers that carry their points.
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <geometry_msgs/Point.h>
#include <std_msgs/Header.h>
#include <visualization_msgs/Marker.h>

#include "quor/os/time.h"

namespace pf_visualizer {

enum Color { red = 0, blue = 1, green = 2, yellow = 3, white = 4 };

quor::std_msgs::Header getHeaderMsg(const std::string& frame, const quor::Time& time);

// LINE_STRIP through `points`; scale.x = width; opaque when flag, faint otherwise.
quor::visualization_msgs::Marker getLineMarker(const std::vector<quor::geometry_msgs::Point>& points, bool flag, Color color,
                                         double width);
// ARROW with points {point, point + vector}.
quor::visualization_msgs::Marker getArrowAtPointMsg(const Eigen::Vector3d& vector, const Eigen::Vector3d& point,
                                              Color color);
// SPHERE of diameter `size` at `position` (also its one point); alpha 1 when
// flag, `alpha` otherwise.
quor::visualization_msgs::Marker getFootMarker(const Eigen::Vector3d& position, bool flag, Color color, double size,
                                         double alpha);
// ARROW with points {position, position + force / scale}; faint when not flag.
quor::visualization_msgs::Marker getForceMarker(const Eigen::Vector3d& force, const Eigen::Vector3d& position, bool flag,
                                          Color color, double scale);

}  // namespace pf_visualizer
