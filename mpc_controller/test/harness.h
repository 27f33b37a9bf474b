#pragma once
// Process tests of mpc_controller: a temporary install root (etc with the
// simulated robot's parameter file, gamepad maps and URDF) and robot data
// folder per program start, the test process as the robot's peers on the
// middleware, and the independent kinematics reference (pf_reference.py).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "quor/testing/proc.h"
#include "quor/os/quor.h"

namespace mpctest {

namespace fs = std::filesystem;

inline std::string sourceDir() {
  const char* s = std::getenv("QUOR_SOURCE_DIR");
  return s ? s : ".";
}
inline std::string configEtc() { return sourceDir() + "/config/etc"; }
inline std::string urdfFile() { return configEtc() + "/controller/urdf/PF_KEST1A.urdf"; }

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
inline void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// One robot: <dir>/root/etc/controller/{param,urdf}, <dir>/imptdata/sn.yaml.
class RobotRoot {
 public:
  explicit RobotRoot(const std::string& sn = "PF_KEST1A_0001") {
    root = dir_.path() + "/root";
    imptdata = dir_.path() + "/imptdata";
    param = root + "/etc/controller/param";
    fs::create_directories(param);
    fs::create_directories(root + "/etc/controller/urdf");
    fs::create_directories(imptdata);
    fs::copy_file(urdfFile(), root + "/etc/controller/urdf/PF_KEST1A.urdf");
    for (const char* f : {"PF_KEST1A_Param.yaml", "ZelK_controller.yaml", "Logitech_controller.yaml"})
      fs::copy_file(configEtc() + "/controller/param/" + f, param + "/" + f);
    setSerial(sn);
  }
  void setSerial(const std::string& sn) { writeFile(imptdata + "/sn.yaml", "sn: \"" + sn + "\"\n"); }
  // Replaces (or with an empty value removes) one top-level key of a file
  // in the param folder.
  void setKey(const std::string& file, const std::string& key, const std::string& value) {
    const std::string path = param + "/" + file;
    std::string text = readFile(path);
    const std::regex line("(^|\n)" + key + ":[^\n]*");
    const std::string repl = value.empty() ? std::string("$1") : "$1" + key + ": " + value;
    const std::string out = std::regex_replace(text, line, repl);
    ASSERT_NE(out, text) << key << " not found in " << file;
    writeFile(path, out);
  }
  void setParam(const std::string& key, const std::string& value) { setKey("PF_KEST1A_Param.yaml", key, value); }
  // A key one level down in a gamepad map ("  A: 0"); empty value removes it.
  void setButton(const std::string& file, const std::string& key, const std::string& value) {
    const std::string path = param + "/" + file;
    const std::string text = readFile(path);
    const std::regex line("\n  " + key + ":[^\n]*");
    const std::string out = std::regex_replace(text, line, value.empty() ? std::string() : "\n  " + key + ": " + value);
    ASSERT_NE(out, text) << key << " not found in " << file;
    writeFile(path, out);
  }
  std::vector<std::string> env(const std::string& runtime) const {
    return {"QUOR_ROOT=" + root, "QUOR_IMPTDATA=" + imptdata, "QUOR_RUNTIME_DIR=" + runtime};
  }

  std::string root, imptdata, param;

 private:
  quortest::TempDir dir_;
};

// The test process's own node, sharing a runtime folder with the programs.
class PeerEnv : public testing::Environment {
 public:
  explicit PeerEnv(std::string name) : name_(std::move(name)) {}
  void SetUp() override {
    dir_ = std::make_unique<quortest::TempDir>();
    runtime = dir_->path() + "/run";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    setenv("QUOR_RUNTIME_DIR", runtime.c_str(), 1);
    ASSERT_TRUE(quor::init(name_, [] {}, 0, "127.0.0.1", true));
  }
  void TearDown() override {
    quor::shutdown();
    dir_.reset();
  }
  std::string runtime;

 private:
  std::string name_;
  std::unique_ptr<quortest::TempDir> dir_;
};

inline std::unique_ptr<quortest::Proc> startController(const RobotRoot& r, const std::string& runtime) {
  return std::make_unique<quortest::Proc>(std::vector<std::string>{quortest::buildBin("mpc_controller")},
                                          r.env(runtime));
}

inline int countLines(quortest::Proc& p, const std::string& text) {
  int n = 0;
  for (const auto& l : p.lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

// Kinematics reference: one result per case.
struct Kin {
  double feet[6];
  double height;
  double tau[6];
};
inline std::vector<Kin> reference(const std::vector<std::vector<double>>& cases) {
  quortest::TempDir tmp;
  const std::string in = tmp.path() + "/in.txt", out = tmp.path() + "/out.txt";
  {
    std::ofstream f(in);
    f.precision(17);
    for (const auto& c : cases) {
      for (double v : c) f << v << ' ';
      f << '\n';
    }
  }
  const std::string cmd = "/usr/bin/python3 " + sourceDir() + "/mpc_controller/test/pf_reference.py " + urdfFile() +
                          " < " + in + " > " + out;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<Kin> res;
  std::ifstream f(out);
  std::string word;
  while (f >> word) {
    Kin k{};
    for (double& v : k.feet) f >> v;
    f >> word >> k.height >> word;
    for (double& v : k.tau) f >> v;
    res.push_back(k);
  }
  EXPECT_EQ(res.size(), cases.size());
  return res;
}

// Waits until `pred` holds (polling every 5 ms); false on time-out.
template <class F>
bool eventually(F pred, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace mpctest
