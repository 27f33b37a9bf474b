#include "support.h"

using namespace testing_pf;

namespace {

template <class A, class B>
void expectNear(const A& got, const B& want, double tol, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << what << "[" << i << "]";
}

// Feeds the reference scenario to a fake hardware object.
void feedScenario(FakeHW& hw, const nlohmann::json& s) {
  hw.setState(s["q"].get<std::vector<float>>(), s["v"].get<std::vector<float>>(), s["tau"].get<std::vector<float>>());
  auto quat = s["quat"].get<std::vector<double>>();
  auto gyro = s["gyro"].get<std::vector<double>>();
  auto acc = s["acc"].get<std::vector<double>>();
  hw.setImu(quat[0], quat[1], quat[2], quat[3], {gyro[0], gyro[1], gyro[2]}, {acc[0], acc[1], acc[2]});
}

void checkStep(const pointfoot::RuntimeEnv& env, const quor::controller_msgs::JointCmd& cmd, const nlohmann::json& r) {
  expectNear(env.observer.obs, r["observation"].get<std::vector<double>>(), 1e-5, "observation");
  expectNear(env.observations, r["observations"].get<std::vector<double>>(), 1e-5, "observations");
  expectNear(env.commands, r["commands"].get<std::vector<double>>(), 0, "commands");
  expectNear(env.encoderOutput, r["encoder_output"].get<std::vector<double>>(), 1e-4, "encoder output");
  expectNear(env.gaitGeneratorOutput, r["gait_output"].get<std::vector<double>>(), 1e-4, "gait output");
  expectNear(env.policyInput, r["policy_input"].get<std::vector<double>>(), 1e-4, "policy input");
  expectNear(env.actions, r["actions_window"].get<std::vector<double>>(), 1e-4, "actions");
  expectNear(cmd.q, r["target"].get<std::vector<double>>(), 1e-4, "joint targets");
  // History: five copies of the first observation, oldest first.
  ASSERT_EQ(env.encoderInput.size(), 150u);
  for (size_t k = 0; k < 150; ++k) EXPECT_FLOAT_EQ(env.encoderInput[k], env.observer.obs[k % 30]) << k;
  EXPECT_EQ(env.obsHistory, env.encoderInput);
}

}  // namespace

TEST(Runtime, WalkStepMatchesPythonReference) {
  PolicyTree tree;
  auto ref = reference();
  FakeHW hw;
  kest1a::PointfootWalk c;
  ASSERT_TRUE(initController(c, hw));
  c.imuOffsetCallback(offsets(ref["scenario"]["offset"].get<std::vector<double>>()));
  auto cmdv = ref["scenario"]["cmd"].get<std::vector<double>>();
  c.starting(quor::Time());
  c.cmdVelCallback(twist(cmdv[0], cmdv[1], cmdv[2], cmdv[3]));
  feedScenario(hw, ref["scenario"]);
  c.update(quor::Time(), quor::Duration());
  const auto& env = c.runtime();
  checkStep(env, hw.cmd(), ref["walk"]);
  EXPECT_DOUBLE_EQ(env.gaitPhase, 0.04);
  // Contact history: four copies of the contact observation.
  auto contact = ref["walk"]["contact_observation"].get<std::vector<double>>();
  ASSERT_EQ(env.oneHotEncoderInput.size(), 4 * contact.size());
  for (size_t k = 0; k < env.oneHotEncoderInput.size(); ++k)
    EXPECT_NEAR(env.oneHotEncoderInput[k], contact[k % contact.size()], 1e-5) << k;
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_FLOAT_EQ(hw.cmd().kp[i], 45.0f);
    EXPECT_FLOAT_EQ(hw.cmd().kd[i], 1.5f);
    EXPECT_EQ(hw.cmd().v[i], 0.0f);
  }
}

TEST(Runtime, StandStepMatchesPythonReference) {
  PolicyTree tree;
  auto ref = reference();
  FakeHW hw;
  kest1a::PointfootStand c;
  ASSERT_TRUE(initController(c, hw));
  c.imuOffsetCallback(offsets(ref["scenario"]["offset"].get<std::vector<double>>()));
  c.starting(quor::Time());
  feedScenario(hw, ref["scenario"]);
  c.update(quor::Time(), quor::Duration());
  checkStep(c.preStandRuntime(), hw.cmd(), ref["stand"]);
}

TEST(Runtime, PolicyInputOrderWithEchoModels) {
  // With echo networks the gait output is the first history values and the
  // policy's actions are the first values of its assembled input.
  PolicyTree tree;
  tree.useModel("echo_gait_walk.onnx", "kest1a_pointfoot_walk", "policy_walk", "gait_generator.onnx");
  tree.useModel("echo_policy_walk.onnx", "kest1a_pointfoot_walk", "policy_walk", "policy.onnx");
  tree.useModel("echo_encoder.onnx", "kest1a_pointfoot_walk", "policy_walk", "encoder.onnx");
  tree.editParams("kest1a_pointfoot_walk", "policy_walk", [](YAML::Node& c) {
    c["normalization"]["encoder_normalize"] = false;
    c["normalization"]["clip_scales"]["clip_actions"] = 100.0;
    c["control"]["user_torque_limit"] = 1e6;
  });
  FakeHW hw;
  kest1a::PointfootWalk c;
  ASSERT_TRUE(initController(c, hw));
  c.starting(quor::Time());
  hw.setState({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, std::vector<float>(6, 0.0f), std::vector<float>(6, 0.0f));
  c.update(quor::Time(), quor::Duration());
  const auto& env = c.runtime();
  // encoder echo: the first three history values, i.e. the angular velocity
  // and the first gravity value; unnormalised gait: first two history values.
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(env.encoderOutput[i], env.encoderInput[i]);
  for (int i = 0; i < 2; ++i) EXPECT_FLOAT_EQ(env.gaitGeneratorOutput[i], env.obsHistory[i]);
  ASSERT_EQ(env.policyInput.size(), 39u);
  std::vector<float> want;
  want.insert(want.end(), env.encoderOutput.begin(), env.encoderOutput.end());
  want.insert(want.end(), env.observations.begin(), env.observations.end());
  for (double cmdv : env.commands) want.push_back(static_cast<float>(cmdv));
  want.insert(want.end(), env.gaitGeneratorOutput.begin(), env.gaitGeneratorOutput.end());
  EXPECT_EQ(env.policyInput, want);
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(env.lastActions[i], want[i]) << i;
}

TEST(Runtime, MissingModelFilesAreNamedInOrder) {
  struct Case {
    std::vector<const char*> remove;
    const char* line;
  };
  for (const Case& k : std::vector<Case>{{{"encoder.onnx"}, "encoderModelPath: "},
                                         {{"encoder.onnx", "policy.onnx"}, "policyModelPath: "},
                                         {{"one_hot_encoder.onnx"}, "oneHotEncoderModelPath: "}}) {
    PolicyTree tree;
    const std::string dir = tree.policyDir("kest1a_pointfoot_walk", "policy_walk") + "/policy/";
    for (const char* f : k.remove) std::filesystem::remove(dir + f);
    kest1a::PointfootWalk c;
    ASSERT_TRUE(c.loadCfg(c.runtime(), "policy_walk"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(c.loadModel(c.runtime(), "policy_walk"));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(log, std::string(k.line) + dir + k.remove.back() + ", no exists!")) << log;
    EXPECT_FALSE(c.runtime().policy.loaded());
    EXPECT_FALSE(c.runtime().encoder.loaded());
  }
}

TEST(Runtime, LoadLogsShapesAndRefusesMismatchedModels) {
  PolicyTree tree;
  {
    kest1a::PointfootWalk c;
    ASSERT_TRUE(c.loadCfg(c.runtime(), "policy_walk"));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(c.loadModel(c.runtime(), "policy_walk"));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(log, "obs_history: Shape: [1, 150]")) << log;
    EXPECT_TRUE(contains(log, "load gait generator from ")) << log;
    EXPECT_TRUE(contains(log, "Load Onnx model from successfully !!!")) << log;
    EXPECT_EQ(c.runtime().policy.inputNames, std::vector<std::string>{"policy_input"});
    EXPECT_EQ(c.runtime().encoder.outputShapes.front(), (quor::onnxrt::Shape{1, 3}));
  }
  struct Case {
    const char* what;
    std::function<void(PolicyTree&)> change;
    const char* line;
  };
  std::vector<Case> cases = {
      {"encoder of another size",
       [](PolicyTree& t) { t.useModel("wrong_encoder.onnx", "kest1a_pointfoot_walk", "policy_walk", "encoder.onnx"); },
       "encoder input has 151 values, 150 configured"},
      {"observation size off the layout",
       [](PolicyTree& t) {
         t.editParams("kest1a_pointfoot_walk", "policy_walk",
                         [](YAML::Node& c) { c["size"]["observations_size"] = 31; });
       },
       "observations_size against the observation layout has 31 values, 30 configured"},
      {"one-hot output size 0",
       [](PolicyTree& t) {
         t.editParams("kest1a_pointfoot_walk", "policy_walk",
                         [](YAML::Node& c) { c["size"]["one_hot_encoder_output_size"] = 0; });
       },
       "one_hot_encoder_output_size has 0 values, at least 1 configured"},
  };
  for (auto& k : cases) {
    PolicyTree fresh;
    k.change(fresh);
    FakeHW hw;
    kest1a::PointfootWalk c;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(initController(c, hw)) << k.what;
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(log, k.line)) << k.what << "\n" << log;
  }
}

TEST(Runtime, ResetAndNormalisation) {
  PolicyTree tree;
  FakeHW hw;
  kest1a::PointfootWalk c;
  ASSERT_TRUE(initController(c, hw));
  auto& env = c.runtime();
  env.lastActions.assign(6, 1.0);
  env.gaitPhase = 0.5;
  env.firstObservation = false;
  env.inAir = true;
  env.contactEndCount = 4;
  env.reset();
  EXPECT_EQ(env.lastActions, std::vector<double>(6, 0.0));
  EXPECT_EQ(env.inAirJointPose, (std::vector<double>{0, -0.4, -0.8, 0, 0.4, 0.8}));
  EXPECT_TRUE(env.firstObservation);
  EXPECT_TRUE(env.inAir);
  EXPECT_EQ(env.contactEndCount, 0);
  EXPECT_EQ(env.gaitPhase, 0.0);

  // Normalised gait output has unit norm; the one-hot second value stays 0.
  c.starting(quor::Time());
  hw.setPositions(kStandPose);
  c.update(quor::Time(), quor::Duration());
  double sum = 0;
  for (float g : env.gaitGeneratorOutput) sum += g * g;
  EXPECT_NEAR(sum, 1.0, 1e-5);
  env.computeOneHotEncoder();
  EXPECT_EQ(env.contactProbability[1], 0.0);
  EXPECT_FLOAT_EQ(env.contactProbability[0], env.oneHotEncoderOutput[0]);
}

TEST(Runtime, ZeroGaitOutputStaysZero) {
  PolicyTree tree;
  tree.useModel("echo_gait_walk.onnx", "kest1a_pointfoot_walk", "policy_walk", "gait_generator.onnx");
  FakeHW hw;
  kest1a::PointfootWalk c;
  ASSERT_TRUE(initController(c, hw));
  auto& env = c.runtime();
  std::fill(env.obsHistory.begin(), env.obsHistory.end(), 0.0f);
  env.computeEncoder();
  for (float g : env.gaitGeneratorOutput) EXPECT_EQ(g, 0.0f);
}
