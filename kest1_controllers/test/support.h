#pragma once
// Test fixtures of the point-foot controllers: a copy of the generated
// policy folders as the etc directory, a fake hardware object fed like the
// controller host feeds it, and a recorder of "controller" diagnostics.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "kest1_controllers/common/controllers.h"

namespace testing_pf {

namespace fs = std::filesystem;

inline std::string generatedRoot() {
  const char* d = std::getenv("KEST1_TEST_POLICIES");
  return d ? d : "";
}

inline nlohmann::json reference() {
  std::ifstream in(generatedRoot() + "/reference.json");
  return nlohmann::json::parse(in);
}

// A private copy of the generated tree; QUOR_ROOT points at it while it lives.
class PolicyTree {
 public:
  PolicyTree() {
    char tmpl[] = "/tmp/kest1_policies_XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::copy(generatedRoot(), root_, fs::copy_options::recursive);
    setenv("QUOR_ROOT", root_.c_str(), 1);
  }
  ~PolicyTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string root() const { return root_; }
  std::string etc() const { return root_ + "/etc"; }
  std::string policyDir(const std::string& modeDir, const std::string& policy) const {
    return etc() + "/" + modeDir + "/" + policy;
  }
  std::string paramsPath(const std::string& modeDir, const std::string& policy) const {
    return policyDir(modeDir, policy) + "/params.yaml";
  }
  YAML::Node params(const std::string& modeDir, const std::string& policy) const {
    return YAML::LoadFile(paramsPath(modeDir, policy));
  }
  void writeParams(const std::string& modeDir, const std::string& policy, const YAML::Node& doc) const {
    std::ofstream out(paramsPath(modeDir, policy));
    out << doc;
  }
  // Edits LeggedRobotCfg of one params.yaml.
  template <class F>
  void editParams(const std::string& modeDir, const std::string& policy, F f) const {
    YAML::Node doc = params(modeDir, policy);
    YAML::Node cfg = doc["LeggedRobotCfg"];
    f(cfg);
    writeParams(modeDir, policy, doc);
  }
  void useModel(const std::string& spare, const std::string& modeDir, const std::string& policy,
                const std::string& file) const {
    fs::copy_file(root_ + "/models/" + spare, policyDir(modeDir, policy) + "/policy/" + file,
                  fs::copy_options::overwrite_existing);
  }

 private:
  std::string root_;
};

// Hardware object fed like the controller host: the joint command takes the
// joint count of the newest state.
class FakeHW : public quor::robot_common::RobotHW {
 public:
  FakeHW() { setImu(1, 0, 0, 0); }

  void setState(const std::vector<float>& q, const std::vector<float>& v, const std::vector<float>& tau,
                int na = -1) {
    auto s = std::make_shared<quor::controller_msgs::JointState>();
    s->q = q;
    s->v = v;
    s->tau = tau;
    s->na = na < 0 ? static_cast<uint32_t>(q.size()) : static_cast<uint32_t>(na);
    joint_state_buffer.writeNonRT(std::shared_ptr<const quor::controller_msgs::JointState>(s));
    read();
  }
  void setPositions(const std::vector<float>& q) {
    setState(q, std::vector<float>(q.size(), 0.0f), std::vector<float>(q.size(), 0.0f));
  }
  void setImu(double w, double x, double y, double z, std::array<double, 3> gyro = {0, 0, 0},
              std::array<double, 3> acc = {0, 0, 9.81}) {
    auto m = std::make_shared<quor::controller_msgs::IMUData>();
    m->quat[0] = w;
    m->quat[1] = x;
    m->quat[2] = y;
    m->quat[3] = z;
    for (int i = 0; i < 3; ++i) {
      m->gyro[i] = gyro[i];
      m->acc[i] = acc[i];
    }
    imu_buffer.writeNonRT(std::shared_ptr<const quor::controller_msgs::IMUData>(m));
  }
  // What the host's read() does with the newest state.
  void read() {
    auto s = joint_state_buffer.readFromRT();
    if (s->na != 0 && s->na != joint_cmd->na) {
      joint_cmd->na = s->na;
      for (auto* a : {&joint_cmd->q, &joint_cmd->v, &joint_cmd->tau, &joint_cmd->kp, &joint_cmd->kd})
        a->assign(s->na, 0.0f);
      joint_cmd->mode.assign(s->na, 0);
    }
  }
  const quor::controller_msgs::JointCmd& cmd() const { return *joint_cmd; }
};

struct Diag {
  std::string frame;
  int code;
  int level;
  std::string message;
};

// Records the "controller" diagnostics of every controller of the process.
class DiagRecorder {
 public:
  DiagRecorder() {
    pointfoot::setDiagnosticSink([this](const std::string& name, const std::string& frame, int code, int level,
                                        const std::string& message) {
      EXPECT_EQ(name, "controller");
      diags.push_back({frame, code, level, message});
    });
  }
  ~DiagRecorder() { pointfoot::setDiagnosticSink(nullptr); }
  std::vector<Diag> diags;
  size_t count(const std::string& frame, int code) const {
    size_t n = 0;
    for (const auto& d : diags) n += (d.frame == frame && d.code == code);
    return n;
  }
};

// Loads a controller through the contract's initRequest, named `name`.
inline bool initController(quor::controller_interface::ControllerBase& c, FakeHW& hw,
                           const std::string& name = "test_controller") {
  c.controller_name = name;
  YAML::Node root, node;
  std::vector<quor::hardware_interface::InterfaceResources> claimed;
  return c.initRequest(&hw, root, node, claimed);
}

inline const std::vector<float> kStandPose{0.0f, 0.0f, 0.9f, 0.0f, 0.0f, -0.9f};

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// n controller periods of 0.1 s.
inline void tick(quor::controller_interface::ControllerBase& c, int n = 1) {
  for (int i = 0; i < n; ++i) c.update(quor::Time(), quor::Duration(0.1));
}

inline std::shared_ptr<const quor::std_msgs::Float64Array> offsets(std::vector<double> v) {
  auto m = std::make_shared<quor::std_msgs::Float64Array>();
  m->data = std::move(v);
  return m;
}

inline std::shared_ptr<const quor::geometry_msgs::Twist> twist(double x, double y, double yaw, double z) {
  auto m = std::make_shared<quor::geometry_msgs::Twist>();
  m->linear.x = x;
  m->linear.y = y;
  m->linear.z = z;
  m->angular.z = yaw;
  return m;
}

}  // namespace testing_pf
