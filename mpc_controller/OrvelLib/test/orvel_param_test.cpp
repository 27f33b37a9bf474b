// Parameter record: complete and incomplete files, conversions, the serial
// number to file path rule, and the load-time global in a real process.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "SRGB_MPC/SRGB_MPC.h"
#include "param_handler/param_handler.h"
#include "quor/testing/proc.h"

namespace fs = std::filesystem;

namespace {

std::string sourceDir() {
  const char* s = std::getenv("QUOR_SOURCE_DIR");
  return s ? s : ".";
}

std::string completeFile() {
  std::ifstream in(sourceDir() + "/config/etc/controller/param/PF_KEST1A_Param.yaml");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The file without one top-level key (and its indented continuation lines).
std::string without(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line, out;
  bool skipping = false;
  while (std::getline(in, line)) {
    bool top = !line.empty() && line[0] != ' ' && line[0] != '#';
    if (top) skipping = line.rfind(key + ":", 0) == 0;
    if (!skipping) out += line + "\n";
  }
  return out;
}

// The file with one key's value replaced.
std::string with(const std::string& text, const std::string& key, const std::string& value) {
  return without(text, key) + key + ": " + value + "\n";
}

const std::vector<std::string> kKeys = {
    "urdf", "horizons", "ctrl_num", "ctrl_mode", "dt", "mass", "Inertia", "foot_l", "foot_r", "hip_l", "hip_r",
    "base", "dtMPC", "mu", "Q_rpy", "Q_pos", "Q_omega", "Q_vel", "rw", "Raibert_x", "Raibert_y", "body_height",
    "IMU_noise", "Actuator_delay", "vx", "vy", "dCoM", "remote_controller", "Kp_stance", "Kd_stance", "Kp_swing",
    "Kd_swing", "hip_l_offset", "hip_r_offset", "vx_scale", "vy_scale", "vyaw_scale"};

class ParamFiles : public ::testing::Test {
 protected:
  std::string write(const std::string& text) {
    std::string p = dir_.path() + "/p.yaml";
    std::ofstream(p) << text;
    return p;
  }
  quortest::TempDir dir_;
};

std::string failureOf(const std::string& file) {
  try {
    UserParameterHandler p(file);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST_F(ParamFiles, CompleteFileFillsEveryField) {
  UserParameterHandler p(write(completeFile()));
  EXPECT_EQ(p.urdf, quor::path::etc() + "/controller/urdf/PF_KEST1A.urdf");
  EXPECT_EQ(p.foot_l, "foot_L_Link");
  EXPECT_EQ(p.hip_r, "hip_R_Joint");
  EXPECT_EQ(p.base, "base_Link");
  EXPECT_EQ(p.horizons, 10);
  EXPECT_EQ(p.ctrl_num, 6);
  EXPECT_DOUBLE_EQ(p.dtMPC, 0.02);
  EXPECT_DOUBLE_EQ(p.mass, 15.54);  // the model's total mass
  ASSERT_EQ(p.Inertia.size(), 3u);
  EXPECT_DOUBLE_EQ(p.Inertia[1][1], 0.16);
  EXPECT_EQ(p.Q_pos, (std::vector<double>{50, 50, 200}));
  EXPECT_DOUBLE_EQ(p.vy_scale, 0.5);
  EXPECT_DOUBLE_EQ(p.rw, 1e-6);
  // The global record was built from the same file at load time.
  EXPECT_EQ(param.horizons, p.horizons);
  EXPECT_EQ(param.Kp_swing, p.Kp_swing);
  ASSERT_NE(p.paramHandler, nullptr);
  EXPECT_TRUE(p.paramHandler->document()["Inertia"].IsSequence());
}

class MissingKey : public ParamFiles, public ::testing::WithParamInterface<std::string> {};

TEST_P(MissingKey, FailsNamingTheKey) {
  std::string msg = failureOf(write(without(completeFile(), GetParam())));
  EXPECT_EQ(msg.rfind("init param failed ...", 0), 0u) << msg;
  EXPECT_NE(msg.find(" " + GetParam() + ")"), std::string::npos) << msg;
}
INSTANTIATE_TEST_SUITE_P(EveryKey, MissingKey, ::testing::ValuesIn(kKeys));

TEST_F(ParamFiles, ValuesThatDoNotConvert) {
  struct Case {
    const char* key;
    const char* value;
  };
  for (Case c : {Case{"Q_rpy", "1.0"}, {"horizons", "3.5"}, {"ctrl_mode", "two"}, {"mass", "[1, 2]"},
                 {"Inertia", "1.0"}, {"Inertia", "[1, 2, 3]"}, {"Inertia", "[[1, a], [2, 3]]"}, {"dCoM", "[1, x]"},
                 {"remote_controller", "1e3"}, {"urdf", "[a, b]"}, {"dt", ".nan"}}) {
    std::string msg = failureOf(write(with(completeFile(), c.key, c.value)));
    EXPECT_EQ(msg.rfind("init param failed ...", 0), 0u) << c.key << ": " << c.value << " -> " << msg;
  }
  // Every key is read even after a failure: all failed keys are named.
  std::string msg = failureOf(write(with(with(completeFile(), "horizons", "3.5"), "vyaw_scale", "x")));
  EXPECT_NE(msg.find("horizons"), std::string::npos);
  EXPECT_NE(msg.find("vyaw_scale"), std::string::npos);
}

TEST_F(ParamFiles, InertiaShapesAreKept) {
  UserParameterHandler three(write(with(completeFile(), "Inertia", "[[1, 0, 0], [0, 2, 0], [0, 0, 3]]")));
  ASSERT_EQ(three.Inertia.size(), 3u);
  EXPECT_EQ(three.Inertia[2], (std::vector<double>{0, 0, 3}));
  UserParameterHandler four(
      write(with(completeFile(), "Inertia", "[[1, 0, 0, 9], [0, 2, 0, 9], [0, 0, 3, 9], [7, 7, 7, 7]]")));
  ASSERT_EQ(four.Inertia.size(), 4u);
  EXPECT_EQ(four.Inertia[0].size(), 4u);
  EXPECT_EQ(four.Inertia[3][0], 7.0);
}

TEST_F(ParamFiles, UnreadableFileThrowsTheReadersError) {
  EXPECT_THROW(UserParameterHandler(dir_.path() + "/missing.yaml"), std::runtime_error);
  EXPECT_THROW(UserParameterHandler(write("horizons: [1,\n")), std::runtime_error);
}

// Serial number to parameter file path (getParamFile_ reads the robot data
// folder and the install root on every call).
TEST(ParamFilePath, FromSerialNumber) {
  quortest::TempDir data, root;
  setenv("QUOR_IMPTDATA", data.path().c_str(), 1);
  setenv("QUOR_ROOT", root.path().c_str(), 1);
  struct Case {
    const char* sn;
    std::string file;
  };
  std::string dir = root.path() + "/etc/controller/param/";
  for (const Case& c : {Case{"WF_KEST1A_0042", dir + "WF_KEST1A_Param.yaml"}, Case{"PF_KEST1A_0001", dir + "PF_KEST1A_Param.yaml"},
                        Case{"SORLC2", dir + "SORLC2_Param.yaml"}, Case{"A_B_C", dir + "A_B_Param.yaml"},
                        Case{"_0001", ""}, Case{"../x_1", ""}, Case{"a b_1", ""}}) {
    std::ofstream(data.path() + "/sn.yaml") << "sn: \"" << c.sn << "\"\n";
    EXPECT_EQ(getParamFile_(), c.file) << c.sn;
  }
  fs::remove(data.path() + "/sn.yaml");
  EXPECT_EQ(getParamFile_(), "");
  std::string src = sourceDir();
  setenv("QUOR_IMPTDATA", (src + "/config/imptdata").c_str(), 1);
  setenv("QUOR_ROOT", (src + "/config").c_str(), 1);
}

// The global record in a process that links the library.
namespace {
struct ProbeRun {
  int status;
  std::string text;
};

ProbeRun runProbe(const std::string& root, const std::string& data) {
  const char* probe = std::getenv("ORVEL_PROBE");
  quortest::Proc p({probe ? probe : "orvel_param_probe"},
                   {"QUOR_ROOT=" + root, "QUOR_IMPTDATA=" + data, "QUOR_LOG_SCREEN=1"});
  int st = p.wait();
  // Let the reader drain the pipe.
  p.waitFor("@@never@@", 0.2);
  return {st, p.text()};
}

void writeSn(const std::string& data, const std::string& sn) { std::ofstream(data + "/sn.yaml") << "sn: \"" << sn << "\"\n"; }
}  // namespace

TEST(GlobalParam, ProcessStartsWithAValidFile) {
  quortest::TempDir root, data;
  fs::create_directories(root.path() + "/etc/controller/param");
  fs::copy_file(sourceDir() + "/config/etc/controller/param/PF_KEST1A_Param.yaml",
                root.path() + "/etc/controller/param/PF_KEST1A_Param.yaml");
  writeSn(data.path(), "PF_KEST1A_0001");
  ProbeRun r = runProbe(root.path(), data.path());
  ASSERT_TRUE(WIFEXITED(r.status)) << r.text;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.text;
  EXPECT_NE(r.text.find("probe main reached horizons=10 urdf=" + root.path() + "/etc/controller/urdf/PF_KEST1A.urdf"),
            std::string::npos)
      << r.text;
}

TEST(GlobalParam, MissingOrIncompleteFileEndsWithOneFatalLine) {
  quortest::TempDir root, data;
  writeSn(data.path(), "PF_KEST1A_0001");
  ProbeRun r = runProbe(root.path(), data.path());
  ASSERT_TRUE(WIFEXITED(r.status)) << r.text;
  EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.text;
  EXPECT_EQ(r.text.find("probe main reached"), std::string::npos) << r.text;
  std::string file = root.path() + "/etc/controller/param/PF_KEST1A_Param.yaml";
  EXPECT_NE(r.text.find(file), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find("terminate"), std::string::npos) << r.text;

  fs::create_directories(root.path() + "/etc/controller/param");
  std::ofstream(file) << without(completeFile(), "mu");
  r = runProbe(root.path(), data.path());
  ASSERT_TRUE(WIFEXITED(r.status)) << r.text;
  EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.text;
  EXPECT_NE(r.text.find("init param failed ... (" + file + ": missing or invalid mu)"), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find("probe main reached"), std::string::npos) << r.text;
}

TEST(GlobalParam, EmptyOrInvalidSerialNumberEndsBeforeMain) {
  struct Case {
    std::string sn;
    std::string line;
    std::string trap;  // where the number would lead if it became a path
  };
  for (const Case& c : {Case{"", "Robot serial number is empty!", "etc/controller/param/_Param.yaml"},
                        Case{"_7", "Robot serial number is empty!", "etc/controller/param/_Param.yaml"},
                        Case{"../x_1", "Robot serial number is invalid", "etc/controller/x_Param.yaml"}}) {
    quortest::TempDir root, data;
    // A valid parameter file where the number would lead: opening it would
    // reach main.
    fs::create_directories(root.path() + "/etc/controller/param");
    std::ofstream(root.path() + "/" + c.trap) << completeFile();
    writeSn(data.path(), c.sn);
    ProbeRun r = runProbe(root.path(), data.path());
    ASSERT_TRUE(WIFEXITED(r.status)) << r.text;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << c.sn << "\n" << r.text;
    EXPECT_NE(r.text.find(c.line), std::string::npos) << c.sn << "\n" << r.text;
    EXPECT_EQ(r.text.find("probe main reached"), std::string::npos) << c.sn << "\n" << r.text;
  }
}
