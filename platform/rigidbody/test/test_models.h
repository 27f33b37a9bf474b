#pragma once
// Generator of small test robots as URDF/SRDF text: a pendulum, an n-link
// planar arm, a free box with four corner frames, and SRDF variants.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace rbd_test {

inline std::string inertial(double m, const std::string& com, double ixx, double iyy, double izz,
                            const std::string& rpy = "0 0 0", double ixy = 0, double ixz = 0, double iyz = 0) {
  std::ostringstream s;
  s << "<inertial><origin xyz=\"" << com << "\" rpy=\"" << rpy << "\"/><mass value=\"" << m
    << "\"/><inertia ixx=\"" << ixx << "\" ixy=\"" << ixy << "\" ixz=\"" << ixz << "\" iyy=\"" << iyy
    << "\" iyz=\"" << iyz << "\" izz=\"" << izz << "\"/></inertial>";
  return s.str();
}

// Pivot about y at the origin of "base"; arm of mass 2 with its centre of
// mass 0.5 below the pivot and Iyy 0.01 there; frame "tip" at the centre of
// mass. M = 0.51, nle = 9.81 sin(q).
inline std::string pendulumUrdf() {
  return std::string("<robot name=\"pendulum\">") + "<link name=\"base\"/>" +
         "<link name=\"arm\">" + inertial(2.0, "0 0 -0.5", 0.01, 0.01, 0.001) + "</link>" +
         "<link name=\"tip\"/>" +
         "<joint name=\"pivot\" type=\"revolute\"><parent link=\"base\"/><child link=\"arm\"/>"
         "<axis xyz=\"0 1 0\"/><limit lower=\"-3\" upper=\"3\" effort=\"20\" velocity=\"10\"/>"
         "<dynamics damping=\"0.2\" friction=\"0.1\"/></joint>" +
         "<joint name=\"tip_joint\" type=\"fixed\"><parent link=\"arm\"/><child link=\"tip\"/>"
         "<origin xyz=\"0 0 -0.5\"/></joint></robot>";
}

struct ArmLink {
  double length, mass, com, izz;
};

// Chain of links turning about z (horizontal plane), link i along x with its
// centre of mass at com from its joint; joints "joint1".."jointN", frame "tip"
// at the end of the last link. With rpy != "" each joint origin is also
// rotated (a non-planar chain for cross-checks).
inline std::string planarArmUrdf(const std::vector<ArmLink>& links, const std::string& rpy = "0 0 0",
                                 const std::string& axis = "0 0 1") {
  std::ostringstream s;
  s << "<robot name=\"arm\"><link name=\"link0\"/>";
  for (std::size_t i = 0; i < links.size(); ++i) {
    const ArmLink& l = links[i];
    std::ostringstream com;
    com << l.com << " 0 0";
    s << "<link name=\"link" << i + 1 << "\">" << inertial(l.mass, com.str(), 0.3 * l.izz, l.izz, l.izz)
      << "</link>";
    double offset = i == 0 ? 0.0 : links[i - 1].length;
    s << "<joint name=\"joint" << i + 1 << "\" type=\"revolute\"><parent link=\"link" << i << "\"/><child link=\"link"
      << i + 1 << "\"/><origin xyz=\"" << offset << " 0 0\" rpy=\"" << (i == 0 ? "0 0 0" : rpy)
      << "\"/><axis xyz=\"" << axis << "\"/><limit lower=\"-3\" upper=\"3\" effort=\"" << 10 + i
      << "\" velocity=\"5\"/></joint>";
  }
  s << "<link name=\"tip\"/><joint name=\"tip_joint\" type=\"fixed\"><parent link=\"link" << links.size()
    << "\"/><child link=\"tip\"/><origin xyz=\"" << links.back().length << " 0 0\"/></joint></robot>";
  return s.str();
}

// Box 0.4 x 0.2 x 0.1 of mass 3: inertia diag(0.0125, 0.0425, 0.05) about its
// centre of mass, which sits at `com` in the link frame. Corner frames
// "corner_0".."corner_3" at (+-0.2, +-0.1, -0.05).
inline std::string freeBoxUrdf(const std::string& com = "0 0 0") {
  std::ostringstream s;
  s << "<robot name=\"box\"><link name=\"box\">" << inertial(3.0, com, 0.0125, 0.0425, 0.05) << "</link>";
  const double xs[4] = {0.2, 0.2, -0.2, -0.2}, ys[4] = {0.1, -0.1, 0.1, -0.1};
  for (int i = 0; i < 4; ++i) {
    s << "<link name=\"corner_" << i << "\"/><joint name=\"corner_joint_" << i
      << "\" type=\"fixed\"><parent link=\"box\"/><child link=\"corner_" << i << "\"/><origin xyz=\"" << xs[i]
      << " " << ys[i] << " -0.05\"/></joint>";
  }
  s << "</robot>";
  return s.str();
}

// SRDF with a "home" state (and optionally a second one) and rotor parameters.
inline std::string srdf(const std::vector<std::pair<std::string, double>>& home,
                        const std::vector<std::tuple<std::string, double, double>>& rotors, bool with_home = true) {
  std::ostringstream s;
  s << "<?xml version=\"1.0\"?><robot name=\"r\">";
  if (with_home) {
    s << "<group_state name=\"home\" group=\"all\">";
    for (auto& j : home) s << "<joint name=\"" << j.first << "\" value=\"" << j.second << "\"/>";
    s << "</group_state>";
  }
  s << "<group_state name=\"other\" group=\"all\"></group_state>";
  if (!rotors.empty()) {
    s << "<rotor_params>";
    for (auto& r : rotors)
      s << "<joint name=\"" << std::get<0>(r) << "\" rotor_inertia=\"" << std::get<1>(r) << "\" gear_ratio=\""
        << std::get<2>(r) << "\"/>";
    s << "</rotor_params>";
  }
  s << "</robot>";
  return s.str();
}

// Temporary folder removed with the object.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/rbdtestXXXXXX";
    char* d = mkdtemp(tmpl);
    path_ = d ? d : "/tmp";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::string path_;
};

// Wheel-leg robot: base "base_Link" with a fixed IMU link "imu_Link"; per leg
// (L at +y, R at -y) revolute "abad_<s>_Joint" (x), "hip_<s>_Joint" and
// "knee_<s>_Joint" (y axes mirrored between the legs) and a continuous
// "wheel_<s>_Joint" carrying "wheel_<s>_Link". Joint origins (left leg; the
// right leg mirrors y): abad (0.05, 0.1, -0.08), hip (-0.07, 0.03, 0),
// knee (-0.15, 0.01, -0.22), wheel (0.15, 0.035, -0.22). `rename` replaces
// joint or link names (a model missing one of them).
struct WheelLegSide {
  const char* s;
  double y;          // +1 left, -1 right
  const char* hip;   // hip axis
  const char* knee;  // knee axis
};

inline std::string wheelLegUrdf(const std::vector<std::pair<std::string, std::string>>& rename = {}) {
  auto name = [&](const std::string& n) {
    for (const auto& r : rename)
      if (r.first == n) return r.second;
    return n;
  };
  auto joint = [&](const std::string& n, const std::string& type, const std::string& parent,
                   const std::string& child, const std::string& xyz, const std::string& axis, double lo,
                   double hi) {
    std::ostringstream s;
    s << "<joint name=\"" << name(n) << "\" type=\"" << type << "\"><origin xyz=\"" << xyz
      << "\" rpy=\"0 0 0\"/><parent link=\"" << name(parent) << "\"/><child link=\"" << name(child)
      << "\"/>";
    if (type != "fixed") s << "<axis xyz=\"" << axis << "\"/>";
    if (type == "revolute")
      s << "<limit lower=\"" << lo << "\" upper=\"" << hi << "\" effort=\"60\" velocity=\"15\"/>";
    if (type == "continuous") s << "<limit effort=\"20\" velocity=\"40\"/>";
    if (type != "fixed") s << "<dynamics damping=\"0.05\" friction=\"0.02\"/>";
    s << "</joint>";
    return s.str();
  };
  auto v3 = [](double x, double y, double z) {
    std::ostringstream s;
    s << x << " " << y << " " << z;
    return s.str();
  };
  std::ostringstream s;
  s << "<?xml version=\"1.0\"?>\n<robot name=\"WF_KEST1A\">\n";
  s << "<link name=\"" << name("base_Link") << "\">" << inertial(9.6, "0.015 0 0.04", 0.12, 0.1, 0.075)
    << "</link>\n";
  s << "<link name=\"" << name("imu_Link") << "\">" << inertial(0.02, "0 0 0", 1e-6, 1e-6, 1e-6) << "</link>\n";
  s << joint("imu_Joint", "fixed", "base_Link", "imu_Link", "0.03 -0.01 0.06", "", 0, 0) << "\n";
  const WheelLegSide sides[2] = {{"L", 1.0, "0 1 0", "0 -1 0"}, {"R", -1.0, "0 -1 0", "0 1 0"}};
  for (const auto& side : sides) {
    const std::string t = side.s;
    const double y = side.y;
    s << "<link name=\"" << name("abad_" + t + "_Link") << "\">"
      << inertial(1.2, v3(-0.06, 0.02 * y, 0.004), 0.0016, 0.0029, 0.0024) << "</link>\n";
    s << "<link name=\"" << name("hip_" + t + "_Link") << "\">"
      << inertial(1.5, v3(-0.03, 0.01 * y, -0.07), 0.012, 0.012, 0.002) << "</link>\n";
    s << "<link name=\"" << name("knee_" + t + "_Link") << "\">"
      << inertial(0.4, v3(0.07, 0, -0.11), 0.002, 0.0022, 0.0003) << "</link>\n";
    s << "<link name=\"" << name("wheel_" + t + "_Link") << "\">"
      << inertial(0.6, "0 0 0", 0.0026, 0.0048, 0.0026) << "</link>\n";
    s << joint("abad_" + t + "_Joint", "revolute", "base_Link", "abad_" + t + "_Link", v3(0.05, 0.1 * y, -0.08),
               "1 0 0", -0.4, 1.4)
      << "\n";
    s << joint("hip_" + t + "_Joint", "revolute", "abad_" + t + "_Link", "hip_" + t + "_Link",
               v3(-0.07, 0.03 * y, 0), side.hip, -1.2, 1.4)
      << "\n";
    s << joint("knee_" + t + "_Joint", "revolute", "hip_" + t + "_Link", "knee_" + t + "_Link",
               v3(-0.15, 0.01 * y, -0.22), side.knee, -1.6, 1.6)
      << "\n";
    s << joint("wheel_" + t + "_Joint", "continuous", "knee_" + t + "_Link", "wheel_" + t + "_Link",
               v3(0.15, 0.035 * y, -0.22), "0 1 0", 0, 0)
      << "\n";
  }
  s << "</robot>\n";
  return s.str();
}

// The point-foot robot's model in the source tree.
inline std::string pointFootUrdfPath() {
  const char* src = std::getenv("QUOR_SOURCE_DIR");
  return std::string(src ? src : ".") + "/config/etc/controller/urdf/PF_KEST1A.urdf";
}

}  // namespace rbd_test
