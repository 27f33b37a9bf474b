#include "kest1_controllers/common/joint_bounds.h"

#include <cmath>
#include <sys/stat.h>

#include "platform/urdf/model.h"
#include "quor/os/core.h"
#include "robotkit/imptdata.h"

namespace pointfoot {
namespace {

// The kest1 legs by joint kind, both sides in one range (the URDFs mirror
// abad and hip between the legs): the envelope of the point-foot and
// wheel-foot robot descriptions.
struct Kind {
  const char* prefix;
  JointBound bound;
};
const Kind kKinds[] = {
    {"abad", {"", -1.4, 1.4, 15.0}},  {"hip", {"", -1.4, 1.4, 15.0}},    {"knee", {"", -1.6, 1.6, 15.0}},
    {"ankle", {"", -1.2, 1.2, 15.0}}, {"wheel", {"", 1.0, -1.0, 40.0}},
};
// A joint of no known kind: any wrapped angle, the wheels' speed.
const JointBound kLoose{"", -M_PI, M_PI, 40.0};

JointBound builtIn(const std::string& name) {
  for (const Kind& k : kKinds)
    if (name.compare(0, std::string(k.prefix).size(), k.prefix) == 0) return k.bound;
  return kLoose;
}

}  // namespace

std::string JointBounds::robotUrdf() {
  const std::string sn = robotkit::ImptData::getSN();
  const std::string model = sn.empty() ? std::string() : robotkit::ImptData::getRobotModel(sn);
  if (model.empty()) return std::string();
  const std::string path = quor::path::etc() + "/controller/urdf/" + model + ".urdf";
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : std::string();
}

JointBounds JointBounds::forJoints(const std::vector<std::string>& names, const std::string& urdf) {
  quorurdf::Model model;
  const bool haveModel = !urdf.empty() && model.initFile(urdf);
  JointBounds b;
  for (const std::string& name : names) {
    JointBound j = builtIn(name);
    if (haveModel) {
      for (const std::string& n : {name, name + "_Joint"}) {
        const auto it = model.joints_.find(n);
        if (it == model.joints_.end() || !it->second) continue;
        const urdf::Joint& uj = *it->second;
        if (uj.type == urdf::Joint::FIXED || !uj.limits) break;
        const urdf::JointLimits& l = *uj.limits;
        if (uj.type == urdf::Joint::CONTINUOUS) {
          j.lower = 1.0;
          j.upper = -1.0;
        } else if (std::isfinite(l.lower) && std::isfinite(l.upper) && l.lower <= l.upper) {
          j.lower = l.lower;
          j.upper = l.upper;
        }
        if (std::isfinite(l.velocity) && l.velocity > 0.0) j.velocity = l.velocity;
        break;
      }
    }
    j.name = name;
    b.joints_.push_back(j);
  }
  return b;
}

ImplausibleReading JointBounds::check(const quor::controller_msgs::JointState& state) const {
  ImplausibleReading r;
  const size_t n = std::min<size_t>({joints_.size(), state.na, state.q.size(), state.v.size()});
  for (size_t i = 0; i < n; ++i) {
    const JointBound& j = joints_[i];
    const double q = state.q[i], v = state.v[i];
    if (!j.continuous() && (q < j.lower - kPositionMargin || q > j.upper + kPositionMargin)) {
      r.joint = static_cast<int>(i);
      r.what = "position";
      r.value = q;
      return r;
    }
    if (std::fabs(v) > j.velocity * kVelocityFactor) {
      r.joint = static_cast<int>(i);
      r.what = "velocity";
      r.value = v;
      return r;
    }
  }
  return r;
}

}  // namespace pointfoot
