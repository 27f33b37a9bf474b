#pragma once
// The estimator's configuration file ("odometry_configure.yaml").
#include <string>

#include "odom_estimator/src/estimator.h"

namespace odom_estimator {

// Reads the file into the estimator and the rolling-contact switch and logs
// every value at INFO. A missing file or key keeps the default; the left
// wheel's factor defaults to 0.01 here. A non-finite or negative number
// keeps the default too (WARN): such a value would turn the filter NaN.
void readYamlFile(const std::string& path, Estimator& estimate, bool& open_rolling_contact);

}  // namespace odom_estimator
