#pragma once
// Test world of the calibration library: private install and robot data
// folders, a controller whose clock, publications, diagnostics, log lines,
// thread and commands are recorded, and a small plant that integrates the
// commanded velocity and stops at each joint's mechanical stops.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "calibration/calibration_controller.h"

namespace calib_test {

namespace fs = std::filesystem;
using namespace calibration;

struct Diag {
  std::string name;
  int code;
  int level;
  std::string message;
};

inline std::string readText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Button indices of the test gamepad map.
inline const std::map<std::string, int>& buttonIndex() {
  static const std::map<std::string, int> m{{"A", 0}, {"B", 1}, {"X", 2},  {"Y", 3},  {"L1", 4}, {"R1", 5},
                                            {"L2", 6}, {"R2", 7}, {"L", 8}, {"R", 9}, {"U", 10}, {"D", 11}};
  return m;
}

inline std::shared_ptr<const Joy> joy(std::initializer_list<const char*> pressed, size_t size = 12) {
  auto m = std::make_shared<Joy>();
  m->buttons.assign(size, 0);
  for (const char* name : pressed) {
    const size_t i = static_cast<size_t>(buttonIndex().at(name));
    if (i < size) m->buttons[i] = 1;
  }
  return m;
}

// Joint j of the plant: measured position = true angle + encoder error, so
// its stops are seen at table stop + error. The drive reports the torque of
// its PD law. Faults per joint: held by the board at a position short of the
// stop (no push measured there), a late start, a bounce off the stop.
struct Plant {
  std::vector<double> q, v, tau, lower, upper;
  std::map<size_t, double> held_at;   // joint -> position where the board holds it
  std::map<size_t, double> start_at;  // joint -> plant time before which it does not move
  std::set<size_t> bounce;            // joints that spring back off their stops
  double time = 0.0;
  void init(const TypeTable& t, const std::vector<double>& error, const std::vector<double>& start) {
    const size_t n = t.names.size();
    q = start;
    v.assign(n, 0.0);
    tau.assign(n, 0.0);
    lower.resize(n);
    upper.resize(n);
    held_at.clear();
    start_at.clear();
    bounce.clear();
    time = 0.0;
    for (size_t j = 0; j < n; ++j) {
      lower[j] = t.lower[j] + error[j];
      upper[j] = t.upper[j] + error[j];
      if (t.direction[j] == 0) {  // wheels turn freely
        lower[j] = -1e9;
        upper[j] = 1e9;
      }
    }
  }
  // One step: a velocity command moves the joint at that speed, a position
  // command with stiffness goes there; the stops clamp both.
  void step(const JointCmd& c, double dt) {
    time += dt;
    for (size_t j = 0; j < q.size() && j < c.q.size(); ++j) {
      const double before = q[j];
      double next = before;
      if (start_at.count(j) && time < start_at[j]) next = before;
      else if (c.v[j] != 0.0f) next = before + c.v[j] * dt;
      else if (c.kp[j] > 0.0f) next = c.q[j];
      bool held = false;
      if (held_at.count(j)) {
        const double h = held_at[j];
        if ((before <= h && next > h) || (before >= h && next < h) || before == h) {
          next = h;
          held = true;
        }
      }
      const double clamped = std::min(std::max(next, lower[j]), upper[j]);
      if (bounce.count(j) && clamped != next) next = clamped + (next > clamped ? -0.02 : 0.02);
      else next = clamped;
      q[j] = next;
      v[j] = (next - before) / dt;
      tau[j] = held ? 0.0 : c.kp[j] * (c.q[j] - q[j]) + c.kd[j] * (c.v[j] - v[j]) + c.tau[j];
    }
  }
  std::shared_ptr<const JointState> state() const {
    auto s = std::make_shared<JointState>();
    for (size_t j = 0; j < q.size(); ++j) {
      s->q.push_back(static_cast<float>(q[j]));
      s->v.push_back(static_cast<float>(v[j]));
      s->vd.push_back(0.0f);
      s->tau.push_back(static_cast<float>(tau[j]));
    }
    s->na = static_cast<uint32_t>(q.size());
    return s;
  }
};

class World : public ::testing::Test {
 protected:
  fs::path root;
  double t = 100.0;     // monotonic clock, seconds
  double wall = 5000.0;  // wall clock, seconds
  std::vector<std::pair<int, std::string>> logs;
  std::vector<Diag> diags;
  std::vector<std::pair<std::string, std::vector<double>>> arrays;
  std::vector<std::vector<std::string>> runs;
  JointCmd last_cmd;
  size_t cmd_count = 0;
  std::vector<JointCmd> cmd_tail;  // commands of the current cycle
  std::function<void()> thread;
  std::function<void()> on_cycle;
  std::unique_ptr<CalibrationController> ctrl;

  void SetUp() override {
    char tmpl[] = "/tmp/calibration_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(etc() / "controller" / "param");
    fs::create_directories(data());
    setenv("QUOR_ROOT", (root / "install").c_str(), 1);
    setenv("QUOR_IMPTDATA", data().c_str(), 1);
    std::ofstream(param("ZelK_controller.yaml"))
        << "Axes: {left_horizon: 0, left_vertical: 1, right_horizon: 2, right_vertical: 3}\n"
        << "Buttons: {A: 0, B: 1, X: 2, Y: 3, L1: 4, R1: 5, L2: 6, R2: 7, L: 8, R: 9, U: 10, D: 11}\n";
  }
  void TearDown() override {
    ctrl.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path etc() const { return root / "install" / "etc"; }
  fs::path data() const { return root / "imptdata"; }
  fs::path param(const std::string& name) const { return etc() / "controller" / "param" / name; }
  fs::path ctrlFile() const { return data() / "ctrl_KEST1.yaml"; }

  void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  void serial(const std::string& sn) { write(data() / "sn.yaml", "sn: " + sn + "\n"); }
  void robotParam(const std::string& type, int ctrl_mode = 0, int remote = 0) {
    write(param(type + "_Param.yaml"),
          "remote_controller: " + std::to_string(remote) + "\nctrl_mode: " + std::to_string(ctrl_mode) + "\n");
  }

  Hooks hooks() {
    Hooks h;
    h.monotonic = [this] { return t; };
    h.wall = [this] { return wall; };
    h.publish_cmd = [this](const JointCmd& c) {
      last_cmd = c;
      ++cmd_count;
      cmd_tail.push_back(c);
    };
    h.publish_array = [this](const std::string& topic, const std::vector<double>& v) { arrays.emplace_back(topic, v); };
    h.diag = [this](const std::string& n, int code, int level, const std::string& m) {
      diags.push_back({n, code, level, m});
    };
    h.log = [this](int level, const std::string& line) { logs.emplace_back(level, line); };
    h.run = [this](const std::vector<std::string>& argv) { runs.push_back(argv); };
    h.start_thread = [this](std::function<void()> f) { thread = std::move(f); };
    h.sleep = [this](double s) { t += s; };
    h.cycle = [this] {
      t += 0.001;
      if (on_cycle) on_cycle();
    };
    return h;
  }

  void make(const Rules& rules = Rules::pointWheelFoot()) { ctrl = std::make_unique<CalibrationController>(rules, hooks()); }

  bool hasLog(int level, const std::string& line) const {
    return std::any_of(logs.begin(), logs.end(), [&](const auto& l) { return l.first == level && l.second == line; });
  }
  size_t countLog(const std::string& line) const {
    return static_cast<size_t>(
        std::count_if(logs.begin(), logs.end(), [&](const auto& l) { return l.second == line; }));
  }
  bool hasDiag(const std::string& name, int code, int level, const std::string& message) const {
    return std::any_of(diags.begin(), diags.end(), [&](const Diag& d) {
      return d.name == name && d.code == code && d.level == level && d.message == message;
    });
  }
  std::vector<double> fileList(const std::string& section, const std::string& key) const {
    const YAML::Node root = YAML::LoadFile(ctrlFile().string());
    return root[section][key].as<std::vector<double>>();
  }

  // Feeds a state to the controller as the subscriber would.
  void feed(const std::vector<double>& q, const std::vector<double>& v, const std::vector<double>& tau = {}) {
    auto s = std::make_shared<JointState>();
    for (double x : q) s->q.push_back(static_cast<float>(x));
    for (double x : v) s->v.push_back(static_cast<float>(x));
    s->vd.assign(q.size(), 0.0f);
    s->tau.assign(q.size(), 0.0f);
    for (size_t i = 0; i < tau.size() && i < q.size(); ++i) s->tau[i] = static_cast<float>(tau[i]);
    s->na = static_cast<uint32_t>(q.size());
    ctrl->onJointState(s);
  }
  void ready() {
    auto d = [&](const char* name, int level, int code = 0, const char* message = "") {
      auto m = std::make_shared<DiagnosticValue>();
      m->name = name;
      m->level = level;
      m->code = code;
      m->message = message;
      ctrl->onDiagnostic(m);
    };
    d("ethercat", 0);
    d("imu", 0);
    d("calibrating_waiting", 0);
  }
  void diagnostic(const char* name, int level, int code = 0, const char* message = "") {
    auto m = std::make_shared<DiagnosticValue>();
    m->name = name;
    m->level = level;
    m->code = code;
    m->message = message;
    ctrl->onDiagnostic(m);
  }
};

}  // namespace calib_test
