// The calibration library against its own clock and a small plant: robot
// types, start-up joint limits, the procedure file loader, the stop test and
// step timing, the wrap rule, the reset targets, the recording formulas, the
// gamepad commands and whole runs.
#include "calibration/test/fixture.h"

#include <deque>

using namespace calib_test;

namespace {

const std::vector<double> kPfErr{0.05, -0.03, 0.02, -0.04, 0.01, 0.03};

std::string list(const std::vector<double>& v) {
  std::ostringstream s;
  s.precision(17);
  s << "[";
  for (size_t i = 0; i < v.size(); ++i) s << (i ? ", " : "") << v[i];
  s << "]";
  return s.str();
}

std::string step(const std::string& cal, const std::string& dir, const std::string& keep, const std::string& reset,
                 double rt, int n, double kp = 20.0, double vel = 1.0) {
  std::vector<double> kps(static_cast<size_t>(n), kp), kds(static_cast<size_t>(n), 1.0), vels(static_cast<size_t>(n), vel);
  return "  calibrate_joint_name: [" + cal + "]\n  calibrate_direction: [" + dir + "]\n  keep_joint_name: [" + keep +
         "]\n  reset_joint_name: [" + reset + "]\n  reset_delta_q: []\n  reset_time: " + std::to_string(rt) +
         "\n  joint_kp: " + list(kps) + "\n  joint_kd: " + list(kds) + "\n  joint_vel: " + list(vels) + "\n";
}

// Knees, then abad and hip, then every joint back to zero.
std::string pointFootProcedure(double rt = 2.5) {
  return "procedure_num: 3\nprocedure_0:\n" +
         step("knee_L_Joint, knee_R_Joint", "1, -1", "abad_L_Joint, hip_L_Joint, abad_R_Joint, hip_R_Joint", "", rt, 6) +
         "procedure_1:\n" +
         step("abad_L_Joint, hip_L_Joint, abad_R_Joint, hip_R_Joint", "1, -1, -1, 1", "knee_L_Joint, knee_R_Joint", "",
              rt, 6) +
         "procedure_2:\n" +
         step("", "", "",
              "abad_L_Joint, hip_L_Joint, knee_L_Joint, abad_R_Joint, hip_R_Joint, knee_R_Joint", 2.0, 6);
}

const char* kPfCtrl =
    "imu_offset: [0.1, -0.2]\n"
    "PF_KEST1:\n  joint_offset: [0, 0, 0, 0, 0, 0]\n  joint_offset_compensation: [0, 0, 0, 0, 0, 0]\n"
    "  joint_limit: [1.396263, -1.01229, 1.361357, -1.396263, 1.01229, -1.361357]\n"
    "SF_KEST1:\n  joint_offset: [0, 0, 0, 0.7, 0, 0, 0, -0.6]\n  joint_offset_compensation: [0, 0, 0, 1, 0, 0, 0, 1]\n";

class Calibration : public World {
 protected:
  Plant plant;

  void pointFoot(const std::string& procedure = pointFootProcedure(), int ctrl_mode = 0) {
    serial("PF_KEST1A_0007");
    robotParam("PF_KEST1", ctrl_mode);
    write(ctrlFile(), kPfCtrl);
    write(param("PF_KEST1_calibrate.yaml"), procedure);
    make();
  }
  // The plant follows every published command; the controller sees it each cycle.
  void withPlant(const TypeTable& table, const std::vector<double>& err) {
    std::vector<double> start(err);
    plant.init(table, err, start);
    ctrl->onJointState(plant.state());
    on_cycle = [this] {
      plant.step(last_cmd, 0.001);
      ctrl->onJointState(plant.state());
    };
  }
  void start() {
    ready();
    ctrl->onJoystick(joy({"L1", "R1"}));
    ASSERT_TRUE(thread) << "the start combination started no run";
  }
};

// ---- robot type -------------------------------------------------------------------------------------------------

TEST(RobotType, FromSerialNumbers) {
  struct Case {
    const char* sn;
    const char* model;
    const char* type;
  } cases[] = {{"WF_KEST1A_0001", "WF_KEST1A", "WF_KEST1"}, {"PF_KEST1A_12", "PF_KEST1A", "PF_KEST1"},
               {"SF_KEST1B_3", "SF_KEST1B", "SF_KEST1"},    {"PF_SORLC2_0001", "PF_SORLC2", "PF_SORLC"},
               {"NOUNDERSCORE", "NOUNDERSCORE", "NOUNDERSCORE"}, {"A_B_C1", "A_B", "A_"},
               {"X_1", "X", ""},                              {"", "", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(modelPart(c.sn), c.model) << c.sn;
    EXPECT_EQ(robotTypeOf(c.sn), c.type) << c.sn;
  }
}

TEST_F(Calibration, WheelFootRobotFromItsSerialNumber) {
  serial("WF_KEST1A_0042");
  robotParam("WF_KEST1");
  make();
  EXPECT_EQ(ctrl->robot_type_, "WF_KEST1");
  EXPECT_EQ(ctrl->joint_num_, 8);
  EXPECT_EQ(ctrl->robot_joint_names_[3], "wheel_L_Joint");
  EXPECT_EQ(ctrl->robot_joint_names_[7], "wheel_R_Joint");
  EXPECT_EQ(ctrl->calibrate_param_file_, param("WF_KEST1_calibrate.yaml").string());
  EXPECT_EQ(ctrl->robot_param_file_, param("WF_KEST1_Param.yaml").string());
  EXPECT_EQ(ctrl->joystick_map_file_, param("ZelK_controller.yaml").string());
  EXPECT_EQ(ctrl->command().na, 8u);
  EXPECT_EQ(ctrl->command().kd.size(), 8u);
}

TEST_F(Calibration, OtherTypesArePointFootWithRobotDataFiles) {
  struct Case {
    const char* sn;
    const char* param;
  } cases[] = {{"PF_SORLC2_0001", "PF_SORLC2_Param.yaml"}, {"TESTBOT", "_Param.yaml"}};
  for (const auto& c : cases) {
    serial(c.sn);
    write(data() / "joint_limit.yaml", "joint_limit: [1, 2, 3, 4, 5, 6, 7, 8]\n");
    make();
    EXPECT_EQ(ctrl->joint_num_, 6) << c.sn;
    EXPECT_EQ(ctrl->robot_param_file_, param(c.param).string());
    EXPECT_TRUE(hasLog(kError, "No joint limit value, set to default!"));
    EXPECT_EQ(YAML::LoadFile((data() / "joint_limit.yaml").string())["joint_limit"].as<std::vector<double>>(),
              pointFootTable().stop);
    EXPECT_FALSE(fs::exists(ctrlFile())) << "the family's data file is not touched";
    logs.clear();
  }
}

// ---- start-up joint limits ----------------------------------------------------------------------------------------

TEST_F(Calibration, StartUpRewritesTheOtherSectionsLimitsAndKeepsOtherKeys) {
  serial("WF_KEST1A_0001");
  robotParam("WF_KEST1");
  write(ctrlFile(),
        "imu_offset: [0.25, 0.5]\nPF_KEST1:\n  joint_limit: [9, 9]\n  joint_offset: [1, 2, 3, 4, 5, 6]\n"
        "WF_KEST1:\n  joint_limit: [1, 2, 3, 4, 5, 6, 7, 8]\n");
  make();
  EXPECT_EQ(ctrl->joint_limit_, (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));  // right length: kept
  EXPECT_EQ(fileList("WF_KEST1", "joint_limit"), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(fileList("PF_KEST1", "joint_limit"), pointFootTable().stop);
  EXPECT_EQ(fileList("SF_KEST1", "joint_limit"), soleFootTable().stop);
  EXPECT_EQ(fileList("PF_KEST1", "joint_offset"), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(YAML::LoadFile(ctrlFile().string())["imu_offset"].as<std::vector<double>>(), (std::vector<double>{0.25, 0.5}));
}

TEST_F(Calibration, SoleFootAnkleLimitCheck) {
  const std::vector<double> table = soleFootTable().stop;
  std::vector<double> ankle_off = table;
  ankle_off[3] = -1.0;
  std::vector<double> others_off = table;
  others_off[0] = 0.5;
  others_off[6] = -0.5;
  struct Case {
    std::vector<double> in;
    const char* error;
    std::vector<double> out;
  } cases[] = {{ankle_off, "Joint limit error, set to default!", table},
               {others_off, nullptr, others_off},
               {{1, 2, 3}, "No joint limit value, set to default!", table}};
  for (bool solefoot : {false, true}) {
    for (const auto& c : cases) {
      serial("SF_KEST1A_0003");
      robotParam("SF_KEST1");
      write(ctrlFile(), "SF_KEST1:\n  joint_limit: " + list(c.in) + "\n");
      logs.clear();
      make(solefoot ? Rules::soleFoot() : Rules::pointWheelFoot());
      EXPECT_EQ(ctrl->joint_limit_, c.out) << list(c.in);
      EXPECT_EQ(fileList("SF_KEST1", "joint_limit"), c.out);
      if (c.error) {
        EXPECT_TRUE(hasLog(kError, c.error)) << c.error;
      } else {
        EXPECT_FALSE(hasLog(kError, "Joint limit error, set to default!"));
        EXPECT_FALSE(hasLog(kError, "No joint limit value, set to default!"));
      }
      // Only the point/wheel-foot program writes the other sections.
      EXPECT_EQ(YAML::LoadFile(ctrlFile().string())["PF_KEST1"].IsDefined(), !solefoot);
    }
  }
}

TEST_F(Calibration, UnparsableDataFileIsNeverOverwritten) {
  serial("PF_KEST1A_0001");
  robotParam("PF_KEST1");
  const std::string broken = "PF_KEST1: [unclosed\n  joint_limit: {\n";
  write(ctrlFile(), broken);
  make();
  EXPECT_EQ(readText(ctrlFile()), broken);
  EXPECT_EQ(ctrl->joint_limit_, pointFootTable().stop);
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const auto& l) {
    return l.first == kError && l.second.rfind("Joint limits not written:", 0) == 0;
  }));
}

TEST_F(Calibration, GamepadMapSelection) {
  struct Case {
    const char* param;
    const char* error;
    bool map;
  } cases[] = {{"remote_controller: 0\n", nullptr, true},
               {"remote_controller: 1\n", "No found joystick_map_file: \"", false},
               {"remote_controller: 2\n", "No found joystick_map_file: \"\"", false},
               {"ctrl_mode: 0\n", "No found \"remote_controller\" param", false}};
  serial("PF_KEST1A_0001");
  for (const auto& c : cases) {
    write(param("PF_KEST1_Param.yaml"), c.param);
    logs.clear();
    make();
    EXPECT_EQ(!ctrl->joystick_button_map_.empty(), c.map) << c.param;
    if (c.error) {
      EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const auto& l) {
        return l.first == kError && l.second.rfind(c.error, 0) == 0;
      })) << c.param;
    }
    if (!c.map) {
      ctrl->onJoystick(joy({"L1", "X"}));
      EXPECT_TRUE(hasLog(kError, "No found joystick button map!!!"));
      EXPECT_EQ(cmd_count, 0u);
    }
  }
}

// ---- loader -------------------------------------------------------------------------------------------------------

TEST_F(Calibration, LoaderLogLinesAndMissingSteps) {
  pointFoot("procedure_num: 3\nprocedure_0:\n  calibrate_joint_name: [knee_L_Joint, knee_R_Joint]\n"
            "  calibrate_direction: [1, -1]\n  reset_joint_name: []\n  reset_delta_q: [0.5, 1]\n"
            "  keep_joint_name: [abad_L_Joint, hip_L_Joint]\n  reset_time: 2.5\n"
            "  joint_kp: [10, 20, 30, 40, 50, 60]\n  joint_kd: [1, 1, 1, 1, 1, 1.5]\n"
            "  joint_vel: [0.5, 0.5, 0.5, 0.5, 0.5, 0.25]\n"
            "procedure_2:\n  reset_joint_name: [abad_L_Joint]\n  reset_time: 1\n");
  logs.clear();
  ctrl->loadCalibrationParameters();
  const std::vector<std::string> expected{
      "Joint Offset: 0.000000 \t0.000000 \t0.000000 \t0.000000 \t0.000000 \t0.000000 \t",
      "Joint limit: 1.396263 \t-1.012290 \t1.361357 \t-1.396263 \t1.012290 \t-1.361357 \t\n",
      "calibration_procedure_num: 3",
      "In procedure_0",
      "Calibrate joint kp: 10.000000 \t20.000000 \t30.000000 \t40.000000 \t50.000000 \t60.000000 \t",
      "Calibrate joint kd: 1.000000 \t1.000000 \t1.000000 \t1.000000 \t1.000000 \t1.500000 \t",
      "Calibrate joint vel: 0.500000 \t0.500000 \t0.500000 \t0.500000 \t0.500000 \t0.250000 \t",
      "Calibrate joint name: knee_L_Joint \tknee_R_Joint \t",
      "Calibrate direction: 1 \t-1 \t",
      "Reset Time: 2.500000",
      "Reset joint name: ",
      "Reset reset_delta_q: 0.500000 \t1.000000 \t",
      "Keep joint name:  abad_L_Joint \thip_L_Joint \t\n",
      "In procedure_1",
      "Calibrate joint kp: ",
  };
  ASSERT_GE(logs.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(logs[i].first, kInfo) << i;
    EXPECT_EQ(logs[i].second, expected[i]) << i;
  }
  EXPECT_TRUE(hasLog(kInfo, "In procedure_2"));
  EXPECT_TRUE(hasLog(kInfo, "Reset Time: 0.000000"));  // step 1: nothing read
  EXPECT_EQ(ctrl->reset_time_, (std::vector<double>{2.5, 0.0, 1.0}));
  EXPECT_TRUE(ctrl->calibrate_joint_name_[1].empty());
  EXPECT_EQ(ctrl->reset_joint_name_[2], std::vector<std::string>{"abad_L_Joint"});

  // A second run: fewer steps drop the surplus, a missing key keeps the
  // previous run's value.
  write(param("PF_KEST1_calibrate.yaml"),
        "procedure_num: 2\nprocedure_0:\n  reset_time: 4\nprocedure_1:\n  joint_kp: [1, 1, 1, 1, 1, 1]\n");
  ctrl->loadCalibrationParameters();
  EXPECT_EQ(ctrl->calibration_procedure_num_, 2);
  EXPECT_EQ(ctrl->reset_time_, (std::vector<double>{4.0, 0.0}));
  EXPECT_EQ(ctrl->joint_kp_[0], (std::vector<double>{10, 20, 30, 40, 50, 60}));
  EXPECT_EQ(ctrl->calibrate_joint_name_[0], (std::vector<std::string>{"knee_L_Joint", "knee_R_Joint"}));
  EXPECT_EQ(ctrl->joint_kp_.size(), 2u);

  // Without "procedure_num" the count stays.
  write(param("PF_KEST1_calibrate.yaml"), "other: 1\n");
  ctrl->loadCalibrationParameters();
  EXPECT_EQ(ctrl->calibration_procedure_num_, 2);
}

TEST_F(Calibration, LoaderOfOtherTypesRepairsRobotData) {
  serial("PF_SORLC2_0001");
  write(param("PF_SORLC2_Param.yaml"), "remote_controller: 0\n");
  write(param("calibrate.yaml"), "procedure_num: 0\n");
  write(data() / "joint_offset.yaml", "joint_offset: [0.1, 0.2, 0.3, 0.4]\n");
  write(data() / "joint_limit.yaml", "joint_limit: [1, 2, 3, 4, 5, 6]\n");
  make();
  write(data() / "joint_limit.yaml", "joint_limit: [1, 2, 3, 4, 5, 6, 7, 8]\n");
  logs.clear();
  ctrl->loadCalibrationParameters();
  EXPECT_EQ(ctrl->joint_offset_, (std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.0, 0.0}));
  EXPECT_TRUE(hasLog(kError, "No joint offset value!"));
  EXPECT_TRUE(hasLog(kError, "No joint limit value, set to default!"));
  EXPECT_EQ(ctrl->joint_limit_, pointFootTable().stop);
  EXPECT_EQ(YAML::LoadFile((data() / "joint_limit.yaml").string())["joint_limit"].as<std::vector<double>>(),
            pointFootTable().stop);
  // The repaired offsets are not written back.
  EXPECT_EQ(YAML::LoadFile((data() / "joint_offset.yaml").string())["joint_offset"].as<std::vector<double>>().size(), 4u);
}

// ---- stop test and step timing ------------------------------------------------------------------------------------

// One joint's readings as a function of the time since the step began.
struct Reading {
  double q, v, tau;
};
using Script = std::function<Reading(double, size_t)>;

// Push of the test procedures' commands against a stop: kp 20 * 1 rad/s *
// 1 ms + kd 1 * 1 rad/s.
constexpr double kPush = 1.02;

// A joint that moves from 0 at 1 rad/s and from `arrive` rests at 0.5 pushing.
Reading arriving(double e, double arrive, double push = kPush) {
  if (e < arrive) return {0.5 * e / arrive, 0.5 / arrive, 0.0};
  return {0.5, 0.0, push};
}

class StepTiming : public Calibration {
 protected:
  // Runs step 0 of a procedure on scripted readings. Returns the
  // elapsed seconds at completion, -1 if the run failed, -2 if neither
  // happened within 6 s.
  double run(const Script& script) {
    const double t0 = t;
    auto feedAt = [&](double e) {
      std::vector<double> q(static_cast<size_t>(ctrl->joint_num_), 0.0), v(q.size(), 0.0), tau(q.size(), 0.0);
      for (size_t j = 0; j < q.size(); ++j) {
        const Reading r = script(e, j);
        q[j] = r.q;
        v[j] = r.v;
        tau[j] = r.tau;
      }
      feed(q, v, tau);
    };
    feedAt(0.0);
    if (!ctrl->initCalibrateJoints()) return -3;
    for (int k = 1; k <= 6000; ++k) {
      t = t0 + k * 0.001;
      feedAt(t - t0);
      ctrl->calibrateJoints(quor::Duration(0, 1000000));
      if (ctrl->calibration_step_ == 1) return t - t0;
      if (ctrl->run_failed_) return -1;
    }
    return -2;
  }
  std::string procedure(bool two) {
    const int n = ctrl ? ctrl->joint_num_ : 6;
    // Three steps: step 0 is not the one whose end stores the offsets.
    return "procedure_num: 3\nprocedure_0:\n" +
           step(two ? "knee_L_Joint, knee_R_Joint" : "knee_L_Joint", two ? "1, -1" : "1", "", "", 2.0, n) +
           "procedure_1:\n" + step("", "", "", "", 1.0, n) + "procedure_2:\n" + step("", "", "", "", 1.0, n);
  }
  bool errorNames(const std::string& joint, int in_step) const {
    const std::string head = "Calibration failed: step " + std::to_string(in_step);
    return std::any_of(logs.begin(), logs.end(), [&](const auto& l) {
      return l.first == kError && l.second.rfind(head, 0) == 0 && l.second.find(joint) != std::string::npos;
    });
  }
};

// Window 2.0 s; a joint counts once it has rested 0.2 s at its stop, pushing;
// a step not done 1.0 s after its window fails.
TEST_F(StepTiming, AJointCountsOnlyWhenMeasuredAtRestAtItsStop) {
  struct Case {
    const char* what;
    std::function<Reading(double)> knee;  // knee_L readings by elapsed time
    double done;                           // completion (elapsed s), -1: the run fails
  } cases[] = {
      {"rests from 0.5 s", [](double e) { return arriving(e, 0.5); }, 2.001},
      {"arrives at 1.9 s", [](double e) { return arriving(e, 1.9); }, 2.1},
      {"slows to 0.049 rad/s at 1.0 s without stopping",
       [](double e) { return e < 1.0 ? Reading{0.5 * e, 0.5, 0.0} : Reading{0.5 + 0.049 * (e - 1.0), 0.049, kPush}; },
       -1},
      {"creeps at 0.06 rad/s until 2.5 s",
       [](double e) { return e < 2.5 ? Reading{0.06 * e, 0.06, kPush} : Reading{0.15, 0.0, kPush}; }, 2.7},
      {"never below 0.05 rad/s", [](double e) { return Reading{0.05 * e, 0.05, kPush}; }, -1},
      {"never moves (held at its start)", [](double) { return Reading{0.0, 0.0, kPush}; }, -1},
      {"held short: at rest without pushing", [](double e) { return arriving(e, 0.5, 0.0); }, -1},
      {"rests pushing the wrong way", [](double e) { return arriving(e, 0.5, -kPush); }, -1},
      {"arrives after the window and its grace", [](double e) { return arriving(e, 2.9); }, -1},
      {"bounces: 0.1 s at rest, then back off", [](double e) {
         if (e < 0.5) return arriving(e, 0.5);
         const double phase = std::fmod(e - 0.5, 0.15);
         return phase < 0.1 ? Reading{0.5, 0.0, kPush} : Reading{0.49, -0.2, 0.0};
       }, -1},
      {"jitters 5 mrad at rest", [](double e) {
         if (e < 0.5) return arriving(e, 0.5);
         return Reading{0.5 + ((static_cast<int>(e * 1000.0) / 50) % 2 ? 0.005 : 0.0), 0.0, kPush};
       }, -1},
  };
  for (const auto& c : cases) {
    pointFoot("");
    write(param("PF_KEST1_calibrate.yaml"), procedure(false));
    logs.clear();
    const double done = run([&](double e, size_t j) { return j == 2 ? c.knee(e) : Reading{0.0, 0.0, 0.0}; });
    if (c.done < 0) {
      EXPECT_EQ(done, -1) << c.what;
      EXPECT_TRUE(errorNames("knee_L_Joint", 0)) << c.what;
    } else {
      EXPECT_NEAR(done, c.done, 0.0015) << c.what;
      EXPECT_NEAR(ctrl->calibrate_joint_offset_[2], static_cast<float>(c.knee(done).q), 1e-6) << c.what;
    }
  }
}

TEST_F(StepTiming, SoleFootProgramAlsoWaitsForTheStop) {
  serial("SF_KEST1A_0001");
  robotParam("SF_KEST1");
  make(Rules::soleFoot());
  write(param("sole_KEST1_calibrate.yaml"), procedure(false));
  // Still moving when the window ends: the step waits for the stop.
  EXPECT_NEAR(run([](double e, size_t j) { return j == 2 ? arriving(e, 2.4) : Reading{0.0, 0.0, 0.0}; }), 2.6, 0.0015);
  make(Rules::soleFoot());
  EXPECT_EQ(run([](double e, size_t j) { return j == 2 ? Reading{e, 1.0, 0.0} : Reading{0.0, 0.0, 0.0}; }), -1);
  EXPECT_TRUE(errorNames("knee_L_Joint", 0));
}

TEST_F(StepTiming, GroupCompletesOnlyWhenAllJointsRestInOneCycle) {
  pointFoot("");
  write(param("PF_KEST1_calibrate.yaml"), procedure(true));
  // knee_L rests from 0.5 s, knee_R moves until 2.5 s: completion when knee_R
  // has settled, with both positions of that cycle.
  const double done = run([](double e, size_t j) {
    if (j == 2) return arriving(e, 0.5);
    if (j == 5) return e < 2.5 ? Reading{-0.4 * e, -0.4, 0.0} : Reading{-1.0, 0.0, -kPush};
    return Reading{0.0, 0.0, 0.0};
  });
  EXPECT_NEAR(done, 2.7, 0.0015);
  EXPECT_NEAR(ctrl->calibrate_joint_offset_[2], static_cast<float>(0.5), 1e-6);
  EXPECT_NEAR(ctrl->calibrate_joint_offset_[5], static_cast<float>(-1.0), 1e-6);
}

// ---- stop watch ---------------------------------------------------------------------------------------------------

// The pure block alone, 1 kHz readings, direction +1, push 1.0.
TEST(StopWatch, CountsOnlyASettledPushAfterTravel) {
  struct Case {
    const char* what;
    std::function<Reading(double)> at;  // reading by time (s)
    double seconds;                      // readings taken
    bool at_stop;
    const char* missing;                 // start of missing() when not at the stop
  } cases[] = {
      {"travel, then 0.2 s at rest pushing", [](double e) { return arriving(e, 0.5, 1.0); }, 0.75, true, ""},
      {"only 0.15 s at rest", [](double e) { return arriving(e, 0.5, 1.0); }, 0.65, false, "it has not been still"},
      {"no travel", [](double) { return Reading{0.0, 0.0, 1.0}; }, 1.0, false, "it did not move towards its stop"},
      {"travel the wrong way", [](double e) { return Reading{-std::min(e, 0.5), e < 0.5 ? -1.0 : 0.0, 1.0}; }, 1.0,
       false, "it did not move towards its stop"},
      {"rests without push", [](double e) { return arriving(e, 0.5, 0.2); }, 1.0, false,
       "it rests without pushing against a stop"},
      {"still moving", [](double e) { return Reading{e, 1.0, 1.0}; }, 1.0, false, "it is still moving"},
      {"bounces", [](double e) {
         const double phase = std::fmod(e, 0.15);
         return e < 0.5 ? arriving(e, 0.5, 1.0) : phase < 0.1 ? Reading{0.5, 0.0, 1.0} : Reading{0.48, -0.3, 0.0};
       }, 1.0, false, "it bounced off its stop"},
  };
  for (const auto& c : cases) {
    StopWatch w;
    w.begin(1, 1.0);
    const int n = static_cast<int>(std::lround(c.seconds * 1000.0));
    for (int k = 0; k <= n; ++k) {
      const Reading r = c.at(k * 0.001);
      w.sample(k * 0.001, r.q, r.v, r.tau);
    }
    EXPECT_EQ(w.atStop(), c.at_stop) << c.what;
    if (c.at_stop) EXPECT_EQ(w.position(), 0.5) << c.what;
    else EXPECT_EQ(w.missing().rfind(c.missing, 0), 0u) << c.what << ": " << w.missing();
  }
}

// ---- wrap rule ----------------------------------------------------------------------------------------------------

TEST(WrapRule, Table) {
  // Point foot: abad_L direction +1 with range 1.780233, hip_L direction -1
  // with range 2.408553.
  struct Case {
    int direction;
    double range;
    double p;
    bool flag;
    double offset;
  } cases[] = {
      {1, 1.780233, -1.5, true, -1.5 + 6.283185307179586},  // p + pi = 1.64 < r
      {1, 1.780233, 1.2, false, 1.2},
      {1, 1.780233, 3.3, true, 3.3},  // |p| > pi, positive: kept
      {1, 1.780233, -3.3, true, -3.3 + 6.283185307179586},
      {-1, 2.408553, 1.0, true, 1.0},  // pi - p = 2.14 < r, not negative
      {-1, 2.408553, -1.0, false, -1.0},
      {-1, 2.408553, -3.5, true, -3.5 + 6.283185307179586},
      {0, 0.0, -3.5, false, -3.5},  // not calibrated: no rule
  };
  for (const auto& c : cases) {
    const WrapResult w = wrapStop(c.p, c.direction, c.range);
    EXPECT_EQ(w.wrapped, c.flag) << c.direction << " " << c.p;
    EXPECT_NEAR(w.offset, c.offset, 1e-12) << c.direction << " " << c.p;
  }
}

// ---- reset targets ------------------------------------------------------------------------------------------------

TEST_F(Calibration, ResetTargets) {
  struct Case {
    int ctrl_mode;
    double rt;
    double elapsed;
    bool saved;
    double target;  // of abad_L
    bool reset_done;
  } cases[] = {
      {0, 2.0, 0.5, false, 0.6, false},   // 0.8 * (1 - 0.25)
      {0, 2.0, 2.5, false, 0.0, false},   // after the window the target holds its end
      {0, 2.0, 2.5, true, 0.0, true},
      {0, 0.0, 0.0, true, 0.0, false},    // rt 0: f = 1, no division
      {0, -1.0, 0.0, true, 0.0, true},
      {1, 2.0, 1.0, false, 0.701869, false},  // 1.4 * 0.5 + (1.4 - 1.396263) * 0.5
      {1, 2.0, 3.0, true, 1.4 - 1.396263, true},
      {7, 2.0, 1.0, false, 0.25, false},  // unknown mode: target unchanged
  };
  for (const auto& c : cases) {
    pointFoot("procedure_num: 2\nprocedure_0:\n" + step("", "", "", "abad_L_Joint", c.rt, 6) + "procedure_1:\n" +
                  step("", "", "", "", 1.0, 6),
              c.ctrl_mode);
    ASSERT_TRUE(ctrl->initCalibrateJoints());
    ctrl->group_end_q_[0] = 0.8;
    ctrl->joint_stop_position_[0] = 1.40;
    ctrl->reset_target_q_[0] = 0.25;
    ctrl->is_offset_saved_ = c.saved;
    t += c.elapsed;
    ctrl->calibrateGroupJoint(0, quor::Duration(0, 1000000));
    EXPECT_NEAR(last_cmd.q[0], c.target, 1e-6) << c.ctrl_mode << " " << c.rt << " " << c.elapsed;
    EXPECT_TRUE(std::isfinite(last_cmd.q[0]));
    EXPECT_EQ(ctrl->is_reset_done_, c.reset_done) << c.ctrl_mode << " " << c.rt << " " << c.elapsed;
    EXPECT_EQ(last_cmd.kp[0], 20.0f);
  }
}

// ---- recording ----------------------------------------------------------------------------------------------------

class Recording : public Calibration {
 protected:
  void record(const std::string& sn, const std::string& type, const Rules& rules, const std::vector<double>& noted,
              const std::vector<int>& flags) {
    serial(sn);
    robotParam(type);
    write(ctrlFile(),
          "imu_offset: [0.1, -0.2]\nSF_KEST1:\n  joint_offset: [9, 9, 9, 0.7, 9, 9, 9, -0.6]\n"
          "  joint_offset_compensation: [1, 1, 1, 1, 1, 1, 1, 0]\n"
          "WF_KEST1:\n  joint_offset: [5, 5, 5, 5, 5, 5, 5, 5]\n");
    write(param(rules.solefoot ? "sole_KEST1_calibrate.yaml" : type + "_calibrate.yaml"),
          "procedure_num: 2\nprocedure_0:\n" + step("", "", "", "", 0.0, static_cast<int>(noted.size())) +
              "procedure_1:\n" + step("", "", "", "", 0.0, static_cast<int>(noted.size())));
    make(rules);
    ASSERT_TRUE(ctrl->initCalibrateJoints());
    ctrl->calibrate_joint_offset_ = noted;
    ctrl->joint_offset_compensation_ = flags;
    ctrl->recordJointOffset();
    EXPECT_TRUE(ctrl->is_offset_saved_);
    EXPECT_EQ(YAML::LoadFile(ctrlFile().string())["imu_offset"].as<std::vector<double>>(),
              (std::vector<double>{0.1, -0.2}));
  }
  void expectSection(const std::string& section, const std::vector<double>& offsets, const std::vector<int>& flags) {
    const auto got = fileList(section, "joint_offset");
    ASSERT_EQ(got.size(), offsets.size()) << section;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], offsets[i], 1e-12) << section << " " << i;
    const YAML::Node root = YAML::LoadFile(ctrlFile().string());
    EXPECT_EQ(root[section]["joint_offset_compensation"].as<std::vector<int>>(), flags) << section;
  }
};

TEST_F(Recording, WheelFoot) {
  const std::vector<double> a{0.11, 0.12, 0.13, 0.14, 0.15, 0.16, 0.17, 0.18};
  record("WF_KEST1A_0001", "WF_KEST1", Rules::pointWheelFoot(), a, {1, 0, 1, 1, 0, 1, 0, 1});
  expectSection("WF_KEST1", {0.11, 0.12, 0.13, 0, 0.15, 0.16, 0.17, 0}, {1, 0, 1, 0, 0, 1, 0, 0});
  expectSection("PF_KEST1", {0.11, 0.12 - 2.408553, 0.13, 0.15 - 1.780233, 0.16 + 2.408553, 0.17}, {1, 0, 1, 0, 1, 0});
  expectSection("SF_KEST1", {0.11, 0.12, 0.13, 0.7, 0.15, 0.16, 0.17, -0.6}, {1, 0, 1, 1, 0, 1, 0, 0});
}

TEST_F(Recording, PointFoot) {
  const std::vector<double> b{0.21, 0.22, 0.23, 0.24, 0.25, 0.26};
  record("PF_KEST1A_0001", "PF_KEST1", Rules::pointWheelFoot(), b, {0, 1, 0, 1, 0, 1});
  expectSection("PF_KEST1", b, {0, 1, 0, 1, 0, 1});
  expectSection("WF_KEST1", {0.21, 0.22 + 2.408553, 0.23, 0, 0.24 + 1.780233, 0.25 - 2.408553, 0.26, 0},
                {0, 1, 0, 0, 1, 0, 1, 0});
  expectSection("SF_KEST1", {0.21, 0.22 + 2.408553, 0.23, 0.7, 0.24 + 1.780233, 0.25 - 2.408553, 0.26, -0.6},
                {0, 1, 0, 1, 1, 0, 1, 0});
}

TEST_F(Recording, SoleFootWithThePointWheelFootProgram) {
  const std::vector<double> c{0.31, 0.32, 0.33, 0.34, 0.35, 0.36, 0.37, 0.38};
  record("SF_KEST1A_0001", "SF_KEST1", Rules::pointWheelFoot(), c, {1, 1, 0, 0, 1, 0, 0, 1});
  expectSection("SF_KEST1", c, {1, 1, 0, 0, 1, 0, 0, 1});
  expectSection("PF_KEST1", {0.31, 0.32 - 2.408553, 0.33, 0.35 - 1.780233, 0.36 + 2.408553, 0.37}, {1, 1, 0, 1, 0, 0});
  expectSection("WF_KEST1", {0.31, 0.32, 0.33, 0, 0.35, 0.36, 0.37, 0}, {1, 1, 0, 0, 1, 0, 0, 0});
}

TEST_F(Recording, SoleFootProgramChangesOnlyTheAnkles) {
  const std::vector<double> c{0.31, 0.32, 0.33, 0.34, 0.35, 0.36, 0.37, 0.38};
  record("SF_KEST1A_0001", "SF_KEST1", Rules::soleFoot(), c, {0, 0, 0, 0, 0, 0, 0, 1});
  expectSection("SF_KEST1", {9, 9, 9, 0.34, 9, 9, 9, 0.38}, {1, 1, 1, 0, 1, 1, 1, 1});
  EXPECT_EQ(fileList("WF_KEST1", "joint_offset"), (std::vector<double>{5, 5, 5, 5, 5, 5, 5, 5}));
  EXPECT_FALSE(YAML::LoadFile(ctrlFile().string())["PF_KEST1"].IsDefined());
}

TEST_F(Recording, FailedStoresLeaveTheFlagDown) {
  for (const char* content : {"", "PF_KEST1: [broken\n"}) {
    serial("PF_KEST1A_0001");
    robotParam("PF_KEST1");
    write(param("PF_KEST1_calibrate.yaml"),
          "procedure_num: 2\nprocedure_0:\n" + step("", "", "", "", 0.0, 6) + "procedure_1:\n" + step("", "", "", "", 0.0, 6));
    make();
    ASSERT_TRUE(ctrl->initCalibrateJoints());
    if (*content) write(ctrlFile(), content);
    else fs::remove(ctrlFile());
    ctrl->recordJointOffset();
    EXPECT_FALSE(ctrl->is_offset_saved_) << content;
    if (*content) EXPECT_EQ(readText(ctrlFile()), content);
    else EXPECT_FALSE(fs::exists(ctrlFile()));
  }
}

// ---- gamepad commands ---------------------------------------------------------------------------------------------

TEST_F(Calibration, DampingWithoutARun) {
  pointFoot();
  ctrl->onJoystick(joy({"L1", "X"}));
  EXPECT_TRUE(hasLog(kWarn, "Enter damping : L1 + X"));
  ASSERT_EQ(cmd_count, 6u);
  for (size_t j = 0; j < 6; ++j) {
    EXPECT_EQ(last_cmd.kd[j], 6.0f);
    EXPECT_EQ(last_cmd.kp[j], 0.0f);
    EXPECT_EQ(last_cmd.q[j], 0.0f);
    EXPECT_EQ(last_cmd.v[j], 0.0f);
    EXPECT_EQ(last_cmd.tau[j], 0.0f);
  }
  // Publication k carries the first k joints in damping.
  EXPECT_EQ(cmd_tail[0].kd[0], 6.0f);
  EXPECT_EQ(cmd_tail[0].kd[1], 0.0f);
  EXPECT_TRUE(ctrl->is_damping_);
  EXPECT_TRUE(diags.empty() || diags.back().name == "working_mode");
}

TEST_F(Calibration, StartRefusedUntilReadyWithRateLimitedLines) {
  pointFoot();
  ctrl->onJoystick(joy({"L1", "R1"}));
  ctrl->onJoystick(joy({"L1", "R1"}));
  EXPECT_EQ(countLog("Calibration: L1 + R1, running: 0, damping: 1, ethercat: 0, imu: 0"), 2u);
  EXPECT_EQ(countLog("Ethercat is no ready"), 1u);
  EXPECT_EQ(countLog("IMU is no ready"), 1u);
  wall += 1.1;
  ctrl->onJoystick(joy({"L1", "R1"}));
  EXPECT_EQ(countLog("Ethercat is no ready"), 2u);
  wall -= 10.0;  // a clock that went back writes again
  ctrl->onJoystick(joy({"L1", "R1"}));
  EXPECT_EQ(countLog("IMU is no ready"), 3u);
  EXPECT_FALSE(thread);

  // Bus and IMU ready, the bridge busy storing motor data: no run, no line.
  diagnostic("ethercat", 1);
  diagnostic("imu", 0);
  diagnostic("calibrating_waiting", 1, -1, "start save param");
  logs.clear();
  ctrl->onJoystick(joy({"L1", "R1"}));
  EXPECT_FALSE(thread);
  EXPECT_EQ(logs.size(), 1u);
  // The bridge waiting for the calibration programs is ready.
  diagnostic("calibrating_waiting", 1, -1, "start calibrating");
  ctrl->onJoystick(joy({"L1", "R1"}));
  EXPECT_TRUE(thread);
  EXPECT_TRUE(ctrl->is_calibrating_);
  thread = nullptr;
  ctrl->onJoystick(joy({"L1", "R1"}));
  EXPECT_FALSE(thread);
  EXPECT_TRUE(hasLog(kWarn, "Calibration: L1 + R1, running: 1, damping: 1, ethercat: 1, imu: 1"));
}

TEST_F(Calibration, LeavingDamping) {
  pointFoot();
  ready();
  ctrl->onJoystick(joy({"L1", "A"}));
  EXPECT_TRUE(ctrl->is_damping_);
  diagnostic("encoder_type", 0, 0);
  EXPECT_TRUE(hasDiag("calibration", 0, 0, "OK"));
  ctrl->onJoystick(joy({"L1", "A"}));
  EXPECT_FALSE(ctrl->is_damping_);
  EXPECT_TRUE(hasLog(kWarn, "Exit damping: L1 + A"));
  // Not in damping: a start is refused with its line.
  ctrl->onJoystick(joy({"L1", "R1"}));
  EXPECT_EQ(countLog("No in damping"), 1u);
  EXPECT_FALSE(thread);
}

TEST_F(Calibration, WorkingModeSwitch) {
  pointFoot();
  const std::vector<std::vector<std::string>> start{
      {"quornode", "enable", "robot-ctrl"},     {"quornode", "start", "robot-ctrl"},
      {"quornode", "enable", "vantor"},         {"quornode", "start", "vantor"},
      {"quornode", "enable", "controllerhost"}, {"quornode", "start", "controllerhost"}};
  EXPECT_EQ(runs, start) << "controller mode reapplied at start";
  EXPECT_TRUE(hasDiag("working_mode", 0, 0, "controller_mode"));
  runs.clear();
  ctrl->onJoystick(joy({"R1", "L"}));
  EXPECT_TRUE(runs.empty()) << "needs bus and IMU";
  ready();
  ctrl->is_damping_ = false;
  ctrl->onJoystick(joy({"R1", "L"}));
  EXPECT_TRUE(runs.empty());
  EXPECT_TRUE(hasLog(kWarn, "setLowLevelMode: R1 + L, calibration running: 0, is_damping: 0, is_ethercat_ok: 1, is_imu_ok: 1"));
  ctrl->is_damping_ = true;
  ctrl->is_reset_done_ = true;
  ctrl->onJoystick(joy({"R1", "L"}));
  const std::vector<std::vector<std::string>> dev{
      {"quornode", "disable", "robot-ctrl"},     {"quornode", "stop", "robot-ctrl"},
      {"quornode", "disable", "vantor"},         {"quornode", "stop", "vantor"},
      {"quornode", "disable", "controllerhost"}, {"quornode", "stop", "controllerhost"}};
  EXPECT_EQ(runs, dev);
  EXPECT_TRUE(hasDiag("working_mode", 0, 0, "developer_mode"));
  EXPECT_TRUE(hasDiag("calibration", -1, 2, "set working developer"));
  EXPECT_FALSE(ctrl->is_reset_done_);
  EXPECT_EQ(YAML::LoadFile((data() / "working_mode.yaml").string())["working_mode"].as<int>(), 1);
  runs.clear();
  ctrl->onJoystick(joy({"R1", "L"}));
  EXPECT_TRUE(runs.empty()) << "developer mode reacts only to R1 + R";
  // A restart reapplies developer mode.
  make();
  EXPECT_EQ(runs, dev);
  EXPECT_EQ(ctrl->working_mode_, 1);
}

TEST_F(Calibration, SoleFootProgramCommands) {
  serial("SF_KEST1A_0001");
  robotParam("SF_KEST1");
  make(Rules::soleFoot());
  EXPECT_TRUE(runs.empty());
  diagnostic("ethercat", 0);
  diagnostic("imu", 0);
  ctrl->onJoystick(joy({"L1", "R1"}));
  EXPECT_FALSE(thread);
  ctrl->is_reset_done_ = true;
  ctrl->onJoystick(joy({"R1", "R"}));
  EXPECT_TRUE(runs.empty());
  EXPECT_TRUE(hasDiag("calibration", -1, 2, "set working controller"));
  ctrl->onJoystick(joy({"L2", "R2"}));
  EXPECT_TRUE(thread) << "no bridge condition in the sole-foot program";
  EXPECT_TRUE(hasLog(kWarn, "solefoot_Calibration: L2 + R2, running: 0, damping: 1, ethercat: 1, imu: 1"));
}

TEST_F(Calibration, ButtonsBeyondTheMessageReadReleased) {
  pointFoot();
  ready();
  // L1 is index 4: a message of four buttons cannot hold it.
  ctrl->onJoystick(joy({"X", "A"}, 4));
  EXPECT_EQ(cmd_count, 0u);
  EXPECT_TRUE(logs.empty() || !hasLog(kWarn, "Enter damping : L1 + X"));
}

TEST_F(Calibration, EthercatErrorOutsideARun) {
  pointFoot();
  ready();
  ctrl->is_reset_done_ = true;
  diagnostic("ethercat", 2, 0xE100);
  EXPECT_TRUE(hasDiag("calibration", -1, 2, "Ethercat error enter damping"));
  EXPECT_TRUE(hasLog(kWarn, "Enter damping : ethercat error"));
  EXPECT_FALSE(ctrl->is_calibration_done_);
  EXPECT_FALSE(ctrl->is_ethercat_ok_);
  EXPECT_FALSE(ctrl->is_reset_done_);
  EXPECT_EQ(cmd_count, 0u);
  diagnostic("ethercat", 1);
  EXPECT_TRUE(ctrl->is_ethercat_ok_);
}

TEST_F(Calibration, ShortOrNonFiniteStatesAreSkipped) {
  pointFoot();
  feed({0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, std::vector<double>(6, 0.0));
  feed({9, 9, 9}, {0, 0, 0});
  feed({9, 9, NAN, 9, 9, 9}, std::vector<double>(6, 0.0));
  EXPECT_FLOAT_EQ(static_cast<float>(ctrl->getSingleJointPosition(5)), 0.6f);
  EXPECT_EQ(countLog("Joint state skipped: 3 positions, 3 velocities or a non-finite value for 6 joints"), 1u);
}

// ---- whole runs ---------------------------------------------------------------------------------------------------

TEST_F(Calibration, PointFootRunAgainstThePlant) {
  pointFoot();
  withPlant(pointFootTable(), kPfErr);
  start();
  thread();
  EXPECT_FALSE(ctrl->is_calibrating_);
  const TypeTable& table = pointFootTable();
  std::vector<double> expected(6);
  for (size_t j = 0; j < 6; ++j)
    expected[j] = static_cast<float>((table.direction[j] > 0 ? table.upper[j] : table.lower[j]) + kPfErr[j]);
  ASSERT_EQ(ctrl->calibrate_joint_offset_.size(), 6u);
  for (size_t j = 0; j < 6; ++j) EXPECT_NEAR(ctrl->calibrate_joint_offset_[j], expected[j], 1e-6) << j;
  const auto stored = fileList("PF_KEST1", "joint_offset");
  for (size_t j = 0; j < 6; ++j) EXPECT_NEAR(stored[j], expected[j], 1e-6) << j;
  EXPECT_NEAR(fileList("WF_KEST1", "joint_offset")[1], expected[1] + 2.408553, 1e-6);
  EXPECT_NEAR(fileList("SF_KEST1", "joint_offset")[3], 0.7, 1e-12);
  EXPECT_EQ(YAML::LoadFile(ctrlFile().string())["imu_offset"].as<std::vector<double>>(), (std::vector<double>{0.1, -0.2}));
  // Published results, then damping, then "OK".
  ASSERT_EQ(arrays.size(), 2u);
  EXPECT_EQ(arrays[0].first, "RobotJointOffset");
  EXPECT_EQ(arrays[0].second, ctrl->calibrate_joint_offset_);
  EXPECT_EQ(arrays[1].first, "RobotJointLimit");
  EXPECT_EQ(arrays[1].second, pointFootTable().stop);
  for (size_t j = 0; j < 6; ++j) EXPECT_EQ(last_cmd.kd[j], 6.0f);
  ASSERT_GE(diags.size(), 2u);
  EXPECT_TRUE(hasDiag("calibration", 1, 1, "Robot calibrating"));
  EXPECT_EQ(diags.back().message, "OK");
  EXPECT_EQ(diags.back().code, 0);
  EXPECT_TRUE(ctrl->is_reset_done_);
  EXPECT_FALSE(ctrl->is_damping_);
  EXPECT_TRUE(hasLog(kInfo, "[Calibrate Joints] Joints Offset Data Saved !!!!"));
  EXPECT_EQ(countLog("----------- Calibration [2] Finished---------"), 2u);
  // The reset drove every joint back to zero before the damping command.
  for (size_t j = 0; j < 6; ++j) EXPECT_NEAR(plant.q[j], 0.0, 1e-6) << j;
  // The run took the procedure's time, not more: 2.5 + 2.5 + 2 s.
  EXPECT_LT(t, 100.0 + 7.2);
}

TEST_F(Calibration, AbortBeforeAndAfterTheRecording) {
  for (bool after : {false, true}) {
    pointFoot();
    withPlant(pointFootTable(), kPfErr);
    start();
    auto body = thread;
    bool sent = false;
    on_cycle = [&, after] {
      plant.step(last_cmd, 0.001);
      ctrl->onJointState(plant.state());
      const bool trigger = after ? ctrl->is_offset_saved_.load() : ctrl->calibration_step_ == 1;
      if (trigger && !sent) {
        sent = true;
        ctrl->onJoystick(joy({"L1", "X"}));
      }
    };
    body();
    EXPECT_TRUE(hasLog(kError, "L1 + X abort calibrate!"));
    EXPECT_TRUE(hasDiag("calibration", -1, 2, "L1 + X abort calibrate"));
    EXPECT_EQ(hasDiag("calibration", -1, 2, "Joints offset save failed!"), !after) << after;
    EXPECT_EQ(diags.back().message, after ? "OK" : "Joints offset save failed!");
    EXPECT_EQ(arrays.empty(), !after);
    EXPECT_FALSE(ctrl->is_calibrating_);
    diags.clear();
    arrays.clear();
    logs.clear();
  }
}

// An outside emergency stop ends a run as its L1 + X abort does (the
// back-ends damp the motors meanwhile); while it is held no run starts,
// after its release one does.
TEST_F(Calibration, OutsideEmergencyStopAbortsAndHoldsOffARun) {
  pointFoot();
  withPlant(pointFootTable(), kPfErr);
  start();
  auto body = thread;
  auto stop = [&](int level) {
    auto m = std::make_shared<DiagnosticValue>();
    m->name = "emergency_stop";
    m->level = level;
    ctrl->onDiagnostic(m);
  };
  bool sent = false;
  on_cycle = [&] {
    plant.step(last_cmd, 0.001);
    ctrl->onJointState(plant.state());
    if (ctrl->calibration_step_ == 1 && !sent) {
      sent = true;
      stop(2);
    }
  };
  body();
  EXPECT_TRUE(hasLog(kError, "emergency stop abort calibrate!"));
  EXPECT_TRUE(hasDiag("calibration", -1, 2, "emergency stop abort calibrate"));
  EXPECT_EQ(diags.back().message, "Joints offset save failed!");
  EXPECT_TRUE(arrays.empty());
  EXPECT_FALSE(ctrl->is_calibrating_);
  for (size_t j = 0; j < 6; ++j) EXPECT_EQ(last_cmd.kd[j], 6.0f) << j;
  for (size_t j = 0; j < 6; ++j) EXPECT_EQ(last_cmd.kp[j], 0.0f) << j;
  EXPECT_TRUE(ctrl->is_damping_);

  thread = nullptr;
  ctrl->onJoystick(joy({"L1", "R1"}));
  EXPECT_FALSE(thread) << "a run started while the outside stop is held";
  EXPECT_TRUE(hasLog(kError, "Emergency stop held: no calibration starts"));
  stop(0);
  ctrl->onJoystick(joy({"L1", "R1"}));
  EXPECT_TRUE(thread) << "no run after the release";
}

// Faults of the plant or of its readings during a run: each fails the run
// with an ERROR naming the step and the joint (or the reading), stores
// nothing, publishes nothing and leaves every joint in damping.
TEST_F(Calibration, RunsThatCannotReadAStopStoreNothing) {
  struct Case {
    const char* what;
    std::function<void(Plant&)> fault;
    std::function<std::shared_ptr<const JointState>(const Plant&, int cycle)> reading;  // empty: the plant's
    const char* error;  // start of the ERROR line
  } cases[] = {
      {"knee_L held short of its stop", [](Plant& p) { p.held_at[2] = 0.6; }, nullptr,
       "Calibration failed: step 0, joint knee_L_Joint not at its stop"},
      {"knee_R never moves", [](Plant& p) { p.held_at[5] = p.q[5]; }, nullptr,
       "Calibration failed: step 0, joint knee_R_Joint not at its stop"},
      {"hip_R starts after its window and grace", [](Plant& p) { p.start_at[4] = 2.5 + 2.5 + 1.3; }, nullptr,
       "Calibration failed: step 1, joint hip_R_Joint not at its stop"},
      {"abad_L bounces off its stop", [](Plant& p) { p.bounce.insert(0); }, nullptr,
       "Calibration failed: step 1, joint abad_L_Joint not at its stop"},
      {"NaN position mid-step", [](Plant&) {},
       [](const Plant& p, int cycle) {
         auto s = std::make_shared<JointState>(*p.state());
         if (cycle == 1200) s->q[3] = NAN;
         return std::shared_ptr<const JointState>(s);
       },
       "Calibration failed: step 0 received a non-finite reading of joint abad_R_Joint"},
      {"short state mid-step", [](Plant&) {},
       [](const Plant& p, int cycle) {
         auto s = std::make_shared<JointState>(*p.state());
         if (cycle == 3000) s->q.resize(4);
         return std::shared_ptr<const JointState>(s);
       },
       "Calibration failed: step 1 received a joint state with 4 positions"},
      {"the board stops answering", [](Plant&) {},
       [](const Plant& p, int cycle) { return cycle < 1500 ? p.state() : nullptr; },
       "Calibration failed: step 0: no joint state for"},
  };
  for (const auto& c : cases) {
    pointFoot();
    const std::string before = readText(ctrlFile());
    withPlant(pointFootTable(), kPfErr);
    c.fault(plant);
    int cycle = 0;
    on_cycle = [&] {
      plant.step(last_cmd, 0.001);
      ++cycle;
      if (!c.reading) return ctrl->onJointState(plant.state());
      if (auto s = c.reading(plant, cycle)) ctrl->onJointState(s);
    };
    logs.clear();
    diags.clear();
    arrays.clear();
    start();
    thread();
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const auto& l) {
      return l.first == kError && l.second.rfind(c.error, 0) == 0;
    })) << c.what;
    EXPECT_EQ(readText(ctrlFile()), before) << c.what;
    EXPECT_TRUE(arrays.empty()) << c.what;
    EXPECT_EQ(diags.back().message, "Joints offset save failed!") << c.what;
    for (size_t j = 0; j < 6; ++j) {
      EXPECT_EQ(last_cmd.kd[j], 6.0f) << c.what << " joint " << j;
      EXPECT_EQ(last_cmd.kp[j], 0.0f) << c.what << " joint " << j;
    }
    EXPECT_FALSE(ctrl->is_calibrating_) << c.what;
    EXPECT_FALSE(ctrl->is_offset_saved_) << c.what;
  }
}

// A step that ends late within its grace leaves the next step its whole
// window: the next joints are read at their stops, not where they were held.
TEST_F(Calibration, ALateStepLeavesTheNextItsWindow) {
  pointFoot();
  withPlant(pointFootTable(), kPfErr);
  plant.start_at[2] = 2.0;  // knee_L settles at its stop about 1 s after its window
  start();
  thread();
  EXPECT_EQ(diags.back().message, "OK");
  const TypeTable& table = pointFootTable();
  const auto stored = fileList("PF_KEST1", "joint_offset");
  for (size_t j = 0; j < 6; ++j)
    EXPECT_NEAR(stored[j], static_cast<float>((table.direction[j] > 0 ? table.upper[j] : table.lower[j]) + kPfErr[j]),
                1e-6)
        << j;
}

// The velocity command on a drive that pulls towards its target (10 ms lag)
// and whose readings come back late, with cycles that run late: the joint
// keeps the commanded speed (the target follows its own ramp, not the
// lagging reading), and against its stop the target leads the reading by at
// most 0.1 s of travel.
TEST_F(Calibration, VelocityRampKeepsItsSpeedOnALaggingDrive) {
  struct Case {
    const char* name;
    int lag_ms;      // age of the reading the controller sees
    int late_every;  // every n-th cycle runs late (0: never)
    int late_ms;     // by this much
  } cases[] = {{"prompt", 0, 0, 0},
               {"readings 20 ms old", 20, 0, 0},
               {"readings 5 ms old, every 7th cycle 10 ms late", 5, 7, 10},
               {"readings 40 ms old, every 25th cycle 30 ms late", 40, 25, 30},
               {"a 200 ms stall", 10, 300, 200}};
  pointFoot();
  const size_t knee = 2;
  const double speed = 0.5, stop = 0.6, kp = 30.0, kd = 1.5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double x = 0.0;  // true knee angle
    std::deque<double> readings(static_cast<size_t>(c.lag_ms) + 1, x);
    const auto deliver = [&] {
      std::vector<double> q(6, 0.0);
      q[knee] = readings.front();
      feed(q, std::vector<double>(6, 0.0));
    };
    deliver();
    ctrl->ramp_time_.assign(6, -1.0);  // a new step
    double reach = -1.0, max_lead = 0.0;
    const double t0 = t;
    for (int k = 0; t - t0 < 2.5; ++k) {
      ctrl->singleJointVelocityControl(quor::Duration(0, 1000000), static_cast<int>(knee), speed, kp, kd);
      max_lead = std::max(max_lead, static_cast<double>(last_cmd.q[knee]) - readings.front());
      const int ms = 1 + (c.late_every > 0 && k % c.late_every == c.late_every - 1 ? c.late_ms : 0);
      for (int i = 0; i < ms; ++i) {  // the drive in 1 ms steps until the next cycle
        x += speed * 0.001 + (last_cmd.q[knee] - x) * 0.1;
        x = std::min(x, stop);
        readings.push_back(x);
        readings.pop_front();
        t += 0.001;
        if (reach < 0.0 && x >= 0.3) reach = t - t0;
      }
      deliver();
    }
    // 0.3 rad at 0.5 rad/s: 0.6 s, whatever the lag; a stall adds its own time.
    ASSERT_GT(reach, 0.0);
    EXPECT_LT(reach, 0.66 + (c.late_ms == 200 ? 0.2 : 0.0));
    EXPECT_NEAR(x, stop, 1e-9);
    EXPECT_LE(max_lead, 0.1 * speed + 1e-6);
    EXPECT_GT(static_cast<double>(last_cmd.q[knee]), stop + 0.5 * 0.1 * speed);  // it pushes
  }
}

// Two runs in one process: the second stores its own wrap flags, not the
// first run's.
TEST_F(Calibration, TwoRunsStoreEachRunsOwnFlags) {
  pointFoot();
  std::vector<double> wrapped(kPfErr);
  wrapped[0] = -2.9;  // abad_L reads -1.5037 at its upper stop: wrapped
  withPlant(pointFootTable(), wrapped);
  start();
  thread();
  ASSERT_EQ(diags.back().message, "OK");
  const YAML::Node first = YAML::LoadFile(ctrlFile().string());
  EXPECT_EQ(first["PF_KEST1"]["joint_offset_compensation"].as<std::vector<int>>(), (std::vector<int>{1, 0, 0, 0, 0, 0}));
  EXPECT_NEAR(first["PF_KEST1"]["joint_offset"][0].as<double>(), static_cast<float>(1.396263 - 2.9) + kTwoPi, 1e-6);

  ctrl->onJoystick(joy({"L1", "X"}));  // back into damping
  withPlant(pointFootTable(), kPfErr);
  thread = nullptr;
  ctrl->onJoystick(joy({"L1", "R1"}));
  ASSERT_TRUE(thread);
  thread();
  ASSERT_EQ(diags.back().message, "OK");
  const YAML::Node second = YAML::LoadFile(ctrlFile().string());
  EXPECT_EQ(second["PF_KEST1"]["joint_offset_compensation"].as<std::vector<int>>(), std::vector<int>(6, 0));
  EXPECT_EQ(second["WF_KEST1"]["joint_offset_compensation"].as<std::vector<int>>(), std::vector<int>(8, 0));
  EXPECT_NEAR(second["PF_KEST1"]["joint_offset"][0].as<double>(), static_cast<float>(1.396263 + kPfErr[0]), 1e-6);
}

// A procedure that leaves a stored joint out fails before storing: its
// offset would otherwise be a zero nobody measured.
TEST_F(Calibration, AProcedureMustReadEveryStoredJoint) {
  pointFoot("procedure_num: 2\nprocedure_0:\n" + step("knee_L_Joint, knee_R_Joint", "1, -1", "", "", 1.0, 6) +
            "procedure_1:\n" + step("", "", "", "", 1.0, 6));
  const std::string before = readText(ctrlFile());
  withPlant(pointFootTable(), kPfErr);
  start();
  thread();
  EXPECT_TRUE(hasLog(kError, "Calibration failed: joint abad_L_Joint was not calibrated in steps 0 to 0 of this run; "
                             "nothing is stored"));
  EXPECT_EQ(readText(ctrlFile()), before);
  EXPECT_EQ(diags.back().message, "Joints offset save failed!");
}

TEST_F(Calibration, BadProcedureFilesFailTheRun) {
  const std::string ok0 = step("knee_L_Joint", "1", "", "", 1.0, 6);
  const std::string ok1 = step("", "", "", "", 1.0, 6);
  struct Case {
    const char* what;
    std::string file;
  } cases[] = {
      {"one step", "procedure_num: 1\nprocedure_0:\n" + ok0},
      {"no file", ""},
      {"unknown joint", "procedure_num: 2\nprocedure_0:\n" + step("ankle_L_Joint", "1", "", "", 1.0, 6) + "procedure_1:\n" + ok1},
      {"unknown keep joint", "procedure_num: 2\nprocedure_0:\n" + step("", "", "wheel_L_Joint", "", 1.0, 6) + "procedure_1:\n" + ok1},
      {"short gains", "procedure_num: 2\nprocedure_0:\n" + step("knee_L_Joint", "1", "", "", 1.0, 5) + "procedure_1:\n" + ok1},
      {"direction count", "procedure_num: 2\nprocedure_0:\n" + step("knee_L_Joint", "1, 1", "", "", 1.0, 6) + "procedure_1:\n" + ok1},
      {"negative gain", "procedure_num: 2\nprocedure_0:\n" + step("knee_L_Joint", "1", "", "", 1.0, 6, -5.0) + "procedure_1:\n" + ok1},
      {"non-finite speed", "procedure_num: 2\nprocedure_0:\n" + step("knee_L_Joint", "1", "", "", 1.0, 6, 20.0, NAN) + "procedure_1:\n" + ok1},
  };
  for (const auto& c : cases) {
    pointFoot(c.file);
    if (c.file.empty()) fs::remove(param("PF_KEST1_calibrate.yaml"));
    withPlant(pointFootTable(), kPfErr);
    start();
    cmd_count = 0;
    thread();
    EXPECT_EQ(cmd_count, 0u) << c.what << ": no joint may move";
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const auto& l) {
      return l.first == kError && l.second.rfind("Calibration procedure rejected", 0) == 0;
    })) << c.what;
    EXPECT_EQ(diags.back().message, "Joints offset save failed!") << c.what;
    EXPECT_FALSE(ctrl->is_calibrating_);
    diags.clear();
    logs.clear();
  }
}

TEST_F(Calibration, UnusableJointLimitsFailTheRun) {
  for (const char* limits : {"[1, 2]", "[1.0, .nan, 1.0, 1.0, 1.0, 1.0]"}) {
    pointFoot();
    write(ctrlFile(), std::string("PF_KEST1:\n  joint_limit: ") + limits + "\n");
    withPlant(pointFootTable(), kPfErr);
    start();
    cmd_count = 0;
    thread();
    EXPECT_EQ(cmd_count, 0u) << limits;
    EXPECT_EQ(diags.back().message, "Joints offset save failed!") << limits;
    diags.clear();
  }
}

TEST_F(Calibration, EthercatErrorDuringARun) {
  pointFoot();
  withPlant(pointFootTable(), kPfErr);
  start();
  auto body = thread;
  on_cycle = [&] {
    plant.step(last_cmd, 0.001);
    ctrl->onJointState(plant.state());
    if (t > 101.0 && ctrl->is_calibrating_ && !ctrl->is_calibration_done_) diagnostic("ethercat", 2, 0xE100);
  };
  body();
  EXPECT_TRUE(hasDiag("calibration", -1, 2, "Ethercat error enter damping"));
  EXPECT_EQ(diags.back().message, "Joints offset save failed!");
  EXPECT_LT(t, 101.1);
}

}  // namespace

namespace {

// The procedure files shipped in config/etc complete a run against the plant
// for every robot type, and store the positions of the stops they calibrate.
TEST_F(Calibration, ShippedProceduresCompleteARun) {
  const char* src = std::getenv("QUOR_SOURCE_DIR");
  const fs::path shipped =
      (src ? fs::path(src) : fs::path(__FILE__).parent_path().parent_path().parent_path()) / "config" / "etc" /
      "controller" / "param";
  struct Case {
    const char* sn;
    const char* type;
    bool solefoot;
    const char* file;
    const char* param;  // robot parameter file: shipped name, name the program reads
    const char* param_as;
  } cases[] = {{"PF_KEST1A_0001", "PF_KEST1", false, "PF_KEST1_calibrate.yaml", "PF_KEST1_Param.yaml", "PF_KEST1_Param.yaml"},
               {"WF_KEST1A_0001", "WF_KEST1", false, "WF_KEST1_calibrate.yaml", "WF_KEST1_Param.yaml", "WF_KEST1_Param.yaml"},
               {"SF_KEST1A_0001", "SF_KEST1", false, "SF_KEST1_calibrate.yaml", "SF_KEST1_Param.yaml", "SF_KEST1_Param.yaml"},
               {"SF_KEST1A_0001", "SF_KEST1", true, "sole_KEST1_calibrate.yaml", "SF_KEST1_Param.yaml", "SF_KEST1_Param.yaml"},
               {"PF_OTHER1_0001", "PF_OTHER", false, "calibrate.yaml", "PF_KEST1_Param.yaml", "PF_OTHER1_Param.yaml"}};
  for (const auto& c : cases) {
    serial(c.sn);
    fs::copy_file(shipped / c.file, param(c.file), fs::copy_options::overwrite_existing);
    fs::copy_file(shipped / c.param, param(c.param_as), fs::copy_options::overwrite_existing);
    write(ctrlFile(), "imu_offset: [1]\n");
    make(c.solefoot ? Rules::soleFoot() : Rules::pointWheelFoot());
    const TypeTable& table = c.solefoot ? soleFootTable() : tableForType(c.type);
    std::vector<double> err(table.names.size());
    for (size_t j = 0; j < err.size(); ++j) err[j] = 0.01 * static_cast<double>(j) - 0.03;
    withPlant(table, err);
    ready();
    thread = nullptr;
    ctrl->onJoystick(joy({c.solefoot ? "L2" : "L1", c.solefoot ? "R2" : "R1"}));
    ASSERT_TRUE(thread) << c.file;
    thread();
    EXPECT_EQ(diags.back().message, "OK") << c.file;
    for (size_t j = 0; j < err.size(); ++j) {
      if (table.direction[j] == 0) continue;
      if (c.solefoot && j != 3 && j != 7) continue;
      const double stop = (table.direction[j] > 0 ? table.upper[j] : table.lower[j]) + err[j];
      EXPECT_NEAR(ctrl->calibrate_joint_offset_[j], static_cast<float>(stop), 1e-6) << c.file << " joint " << j;
    }
    EXPECT_TRUE(ctrl->is_reset_done_) << c.file;
    diags.clear();
  }
}

}  // namespace
