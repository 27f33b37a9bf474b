#include "support.h"

using namespace testing_pf;

namespace {

const char* kWalk = "kest1a_pointfoot_walk";
const char* kStand = "kest1a_pointfoot_stand";

// Loads a policy's params.yaml through the controller's loader; returns the
// result and the log text.
template <class C, class Env>
std::pair<bool, std::string> load(C& c, Env& env, const std::string& policy) {
  testing::internal::CaptureStderr();
  bool ok = c.loadCfg(env, policy);
  return {ok, testing::internal::GetCapturedStderr()};
}

}  // namespace

TEST(Params, FullWalkFileFillsRecordAndLogsIt) {
  PolicyTree tree;
  kest1a::PointfootWalk c;
  auto r = load(c, c.runtime(), "policy_walk");
  ASSERT_TRUE(r.first) << r.second;
  const auto& env = c.runtime();
  const auto& cfg = env.cfg;
  EXPECT_FLOAT_EQ(cfg.control.stiffness, 45.0f);
  EXPECT_EQ(cfg.control.decimation, 4);
  EXPECT_DOUBLE_EQ(cfg.clipObs, 2.5);
  EXPECT_DOUBLE_EQ(cfg.obsScales.dofTor, static_cast<double>(0.1f));  // float conversion kept
  EXPECT_TRUE(cfg.encoder_normalize);
  EXPECT_FLOAT_EQ(cfg.estimation.imu_acc_z_threshold, 5.0f);
  EXPECT_FLOAT_EQ(cfg.estimation.threshold_count, 3.0f);
  EXPECT_DOUBLE_EQ(cfg.userCmdHeightCfg.nominal_height, static_cast<double>(0.6f));
  EXPECT_EQ(env.encoderInputSize, 150);
  EXPECT_EQ(env.oneHotEncoderObsHistoryLength, 4);
  EXPECT_EQ(env.obsHistory.size(), 150u);
  EXPECT_EQ(env.oneHotEncoderOutput.size(), 2u);
  EXPECT_EQ(env.jointNames.front(), "abad_L_Joint");
  EXPECT_DOUBLE_EQ(env.defaultJointAngles[2], 0.3);

  // Every print line begins with the policy name; the walk's user command
  // block shows the unused three-value record; sizes follow.
  const std::string& log = r.second;
  for (const char* line : {"policy_walk =======start ObsScales========", "policy_walk dofTor: 0.1",
                           "policy_walk decimation: 4", "policy_walk lin_vel_x: 0.000000",
                           "policy_walk imu_acc_z_threshold: 5.000000", "policy_walk clipObs: 2.500000",
                           "policy_walk commandsSize: 0", "policy_walk encoderInputSize: 150"})
    EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
  EXPECT_LT(log.find("clipObs"), log.find("actionsSize"));
}

TEST(Params, MissingFileNamesFullPath) {
  PolicyTree tree;
  std::filesystem::remove(tree.paramsPath(kWalk, "policy_walk"));
  kest1a::PointfootWalk c;
  auto r = load(c, c.runtime(), "policy_walk");
  EXPECT_FALSE(r.first);
  EXPECT_TRUE(contains(r.second, "cfgFile: " + tree.paramsPath(kWalk, "policy_walk") + ", no exists!")) << r.second;
  EXPECT_FALSE(contains(r.second, "ObsScales"));
}

TEST(Params, TableOfEdits) {
  using Edit = std::function<void(YAML::Node&)>;
  struct Case {
    const char* what;
    const char* modeDir;
    const char* policy;
    int model;  // 0 kest1a walk, 1 sorlc walk, 2 kest1a stand
    Edit edit;
    bool ok;
    const char* log;
  };
  std::vector<Case> cases = {
      {"walk without knee_tor_threshold", kWalk, "policy_walk", 0,
       [](YAML::Node& c) { c["estimation"].remove("knee_tor_threshold"); }, false,
       "Error in the LeggedRobotCfg: missing key LeggedRobotCfg/estimation/knee_tor_threshold"},
      {"walk without estimation", kWalk, "policy_walk", 0, [](YAML::Node& c) { c.remove("estimation"); }, false,
       "Error in the LeggedRobotCfg: missing key LeggedRobotCfg/estimation"},
      {"stand without estimation", kStand, "policy_pre_stand", 2, [](YAML::Node& c) { c.remove("estimation"); },
       true, ""},
      {"kest1a walk without imu_acc_z_threshold", kWalk, "policy_walk", 0,
       [](YAML::Node& c) { c["estimation"].remove("imu_acc_z_threshold"); }, false, "imu_acc_z_threshold"},
      {"sorlc walk without imu_acc_z_threshold", "sorlc_pointfoot_walk", "policy_walk", 1,
       [](YAML::Node& c) { c["estimation"].remove("imu_acc_z_threshold"); }, true, ""},
      {"threshold_count written 3.0", kWalk, "policy_walk", 0,
       [](YAML::Node& c) { c["estimation"]["threshold_count"] = "3.0"; }, false,
       "LeggedRobotCfg/estimation/threshold_count"},
      {"open_estimation written true", kWalk, "policy_walk", 0,
       [](YAML::Node& c) { c["estimation"]["open_estimation"] = true; }, false, "open_estimation"},
      {"five user command entries", kStand, "policy_pre_stand", 2,
       [](YAML::Node& c) {
         c["user_cmd_scales"]["base_pos_z"] = 1.0;
         c["user_cmd_scales"]["nominal_height"] = 1.0;
       },
       true, ""},
      {"no user command section", kStand, "policy_pre_stand", 2, [](YAML::Node& c) { c.remove("user_cmd_scales"); },
       true, ""},
      {"three entries without ang_vel_yaw", kStand, "policy_pre_stand", 2,
       [](YAML::Node& c) {
         c["user_cmd_scales"].remove("ang_vel_yaw");
         c["user_cmd_scales"]["base_pos_z"] = 1.0;
       },
       false, "user_cmd_scales/ang_vel_yaw"},
      {"walk with further user command keys", kWalk, "policy_walk", 0,
       [](YAML::Node& c) { c["user_cmd_scales"]["extra"] = 3.0; }, true, ""},
      {"negative actions_size", kWalk, "policy_walk", 0, [](YAML::Node& c) { c["size"]["actions_size"] = -1; },
       false, "actions_size must not be negative"},
      {"zero sizes", kStand, "policy_pre_stand", 2, [](YAML::Node& c) { c["size"]["actions_size"] = 0; }, true, ""},
      {"decimation below 1", kWalk, "policy_walk", 0, [](YAML::Node& c) { c["control"]["decimation"] = 0.9; },
       false, "decimation must be at least 1"},
      {"zero stiffness", kStand, "policy_pre_stand", 2, [](YAML::Node& c) { c["control"]["stiffness"] = 0; }, false,
       "stiffness must not be 0"},
      {"zero action scale", kStand, "policy_pre_stand", 2,
       [](YAML::Node& c) { c["control"]["action_scale_pos"] = 0.0; }, false, "action_scale_pos must not be 0"},
      {"init_state as a sequence", kStand, "policy_pre_stand", 2,
       [](YAML::Node& c) {
         YAML::Node seq;
         seq.push_back(1.0);
         c["init_state"]["default_joint_angle"] = seq;
       },
       false, "default_joint_angle is not a mapping"},
  };
  for (auto& k : cases) {
    PolicyTree tree;
    tree.editParams(k.modeDir, k.policy, k.edit);
    std::pair<bool, std::string> r;
    if (k.model == 0) {
      kest1a::PointfootWalk c;
      r = load(c, c.runtime(), k.policy);
    } else if (k.model == 1) {
      sorlc::PointfootWalk c;
      r = load(c, c.runtime(), k.policy);
    } else {
      kest1a::PointfootStand c;
      r = load(c, c.preStandRuntime(), k.policy);
      if (r.first && std::string(k.what) == "five user command entries") {
        EXPECT_EQ(c.preStandRuntime().cfg.userCmdCfg.lin_vel_x, 0.0);
        EXPECT_EQ(c.preStandRuntime().cfg.userCmdPosZCfg.lin_vel_x, 0.0);
      }
      if (r.first && std::string(k.what) == "zero sizes") {
        EXPECT_TRUE(c.preStandRuntime().actions.empty());
      }
    }
    EXPECT_EQ(r.first, k.ok) << k.what << "\n" << r.second;
    if (!k.ok) {
      EXPECT_TRUE(contains(r.second, k.log)) << k.what << "\n" << r.second;
    }
    if (!k.ok) {
      EXPECT_FALSE(contains(r.second, "=======start ObsScales")) << k.what;
    }
  }
}

TEST(Params, UnparsableFileIsAnError) {
  PolicyTree tree;
  std::ofstream(tree.paramsPath(kStand, "policy_pre_stand")) << "LeggedRobotCfg: [unclosed\n";
  kest1a::PointfootStand c;
  auto r = load(c, c.preStandRuntime(), "policy_pre_stand");
  EXPECT_FALSE(r.first);
  EXPECT_TRUE(contains(r.second, "Error in the LeggedRobotCfg: ")) << r.second;
}

TEST(Params, DecimationTruncatesAndJointOrderFollowsFile) {
  PolicyTree tree;
  tree.editParams(kStand, "policy_pre_stand", [](YAML::Node& c) {
    c["control"]["decimation"] = 12.9;
    YAML::Node angles;
    angles["b_joint"] = 0.1;
    angles["a_joint"] = 0.2;
    c["init_state"]["default_joint_angle"] = angles;
  });
  kest1a::PointfootStand c;
  auto r = load(c, c.preStandRuntime(), "policy_pre_stand");
  ASSERT_TRUE(r.first) << r.second;
  const auto& env = c.preStandRuntime();
  EXPECT_EQ(env.cfg.control.decimation, 12);
  EXPECT_EQ(env.jointNames, (std::vector<std::string>{"b_joint", "a_joint"}));
  EXPECT_EQ(env.defaultJointAngles, (std::vector<double>{0.1, 0.2}));
  EXPECT_EQ(env.cfg.initState.defaultJointAngle.begin()->first, "a_joint");
}

TEST(Params, WithoutInitStateLoadsEmptyPose) {
  PolicyTree tree;
  tree.editParams(kStand, "policy_pre_stand", [](YAML::Node& c) { c.remove("init_state"); });
  kest1a::PointfootStand c;
  ASSERT_TRUE(load(c, c.preStandRuntime(), "policy_pre_stand").first);
  EXPECT_TRUE(c.preStandRuntime().jointNames.empty());
  EXPECT_TRUE(c.preStandRuntime().defaultJointAngles.empty());
}

TEST(Params, DuplicateJointNameIsRefused) {
  PolicyTree tree;
  std::string path = tree.paramsPath(kStand, "policy_pre_stand");
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string line = "      hip_L_Joint: -0.1\n";
  ASSERT_NE(text.find(line), std::string::npos);
  text.insert(text.find(line), "      knee_R_Joint: 0.4\n");
  std::ofstream(path) << text;
  kest1a::PointfootStand c;
  auto r = load(c, c.preStandRuntime(), "policy_pre_stand");
  EXPECT_FALSE(r.first);
  EXPECT_TRUE(contains(r.second, "duplicate joint name knee_R_Joint")) << r.second;
}

TEST(Params, ReducedFormPrintsItsOwnLines) {
  PolicyTree tree;
  sorla::PointfootWalk c;
  auto r = load(c, c.runtime(), "policy_walk");
  ASSERT_TRUE(r.first) << r.second;
  EXPECT_TRUE(contains(r.second, "policy_walk threshold: 0.000000"));
  EXPECT_FALSE(contains(r.second, "dofTor"));
  EXPECT_FALSE(contains(r.second, "open_estimation"));
  EXPECT_DOUBLE_EQ(c.runtime().cfg.userCmdCfg.lin_vel_x, 1.5);
}

// Every gain, scale and limit against NaN, infinity, a negative value and 0:
// stiffness, action scale, torque limit and the clips must lie above 0, the
// damping must not be negative; each refusal names the key. A NaN anywhere
// else in the file is refused as well.
TEST(Params, GainsScalesAndLimitsTable) {
  enum Rule { Above0, NotNegative, Finite };
  struct Key {
    std::vector<std::string> path;
    Rule rule;
  };
  const std::vector<Key> keys = {{{"control", "stiffness"}, Above0},
                                 {{"control", "damping"}, NotNegative},
                                 {{"control", "action_scale_pos"}, Above0},
                                 {{"control", "user_torque_limit"}, Above0},
                                 {{"normalization", "clip_scales", "clip_actions"}, Above0},
                                 {{"normalization", "clip_scales", "clip_observations"}, Above0},
                                 {{"normalization", "obs_scales", "ang_vel"}, Finite},
                                 {{"estimation", "knee_tor_threshold"}, Finite},
                                 {{"user_cmd_scales", "lin_vel_x"}, Finite}};
  struct Value {
    const char* text;  // as written in the file
    bool finite;
    double sign;
  };
  const std::vector<Value> values = {{".nan", false, 0}, {".inf", false, 1}, {"-.inf", false, -1}, {"-0.5", true, -1},
                                     {"0", true, 0}};
  for (const Key& k : keys) {
    std::string keyText = "LeggedRobotCfg";
    for (const auto& p : k.path) keyText += "/" + p;
    for (const Value& v : values) {
      bool ok = v.finite;
      if (k.rule == Above0) ok = ok && v.sign > 0;
      if (k.rule == NotNegative) ok = ok && v.sign >= 0;
      const std::string what = keyText + " = " + v.text;
      PolicyTree tree;
      tree.editParams(kWalk, "policy_walk", [&](YAML::Node& c) {
        YAML::Node n = c;
        for (size_t i = 0; i + 1 < k.path.size(); ++i) n.reset(n[k.path[i]]);  // rebind, not assign
        n[k.path.back()] = YAML::Load(v.text);
      });
      kest1a::PointfootWalk c;
      auto r = load(c, c.runtime(), "policy_walk");
      EXPECT_EQ(r.first, ok) << what << "\n" << r.second;
      if (!ok) {
        EXPECT_TRUE(contains(r.second, "Error in the LeggedRobotCfg: " + keyText)) << what << "\n" << r.second;
        FakeHW hw;
        kest1a::PointfootWalk c2;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(initController(c2, hw)) << what;
        testing::internal::GetCapturedStderr();
      }
    }
  }
  // A pose angle that is not a number is refused with the joint named.
  PolicyTree tree;
  tree.editParams(kWalk, "policy_walk", [](YAML::Node& c) {
    YAML::Node angles = c["init_state"]["default_joint_angle"];
    angles[angles.begin()->first.as<std::string>()] = YAML::Load(".nan");
  });
  kest1a::PointfootWalk c;
  auto r = load(c, c.runtime(), "policy_walk");
  EXPECT_FALSE(r.first);
  EXPECT_TRUE(contains(r.second, "must be a finite number")) << r.second;
}
