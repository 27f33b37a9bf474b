// mpc_controller start-up as a process: the robot type line, the model ids,
// and every start-up failure with its one line and exit status.
#include <signal.h>

#include "harness.h"
#include "rigidbody/rigidbody.h"

namespace {

using mpctest::RobotRoot;

class StartupEnv : public testing::Environment {
 public:
  void SetUp() override {
    runtime_ = std::make_unique<quortest::TempDir>();
    runtime = runtime_->path();
  }
  std::string runtime;

 private:
  std::unique_ptr<quortest::TempDir> runtime_;
};
StartupEnv* g_env = static_cast<StartupEnv*>(testing::AddGlobalTestEnvironment(new StartupEnv));

TEST(Startup, RobotTypeAndModelIds) {
  RobotRoot r("PF_KEST1A_0001");
  auto p = mpctest::startController(r, g_env->runtime);
  ASSERT_TRUE(p->waitFor("SRGB_MPC_IMPL::start()", 10)) << p->text();

  rbd::Model m;
  rbd::buildModel(mpctest::urdfFile(), rbd::RootJoint::FreeFlyer, m);
  const std::pair<std::string, std::size_t> ids[] = {
      {"dataSets.robotModelData.flID = ", m.getBodyId("foot_L_Link")},
      {"dataSets.robotModelData.frID = ", m.getBodyId("foot_R_Link")},
      {"dataSets.robotModelData.hlID = ", m.getJointId("hip_L_Joint")},
      {"dataSets.robotModelData.hrID = ", m.getJointId("hip_R_Joint")},
      {"dataSets.robotModelData.baseID = ", m.getBodyId("base_Link")},
  };
  const auto lines = p->lines();
  int typeLines = 0;
  for (const auto& l : lines) typeLines += l == "Robot Type: PF_KEST1A";
  EXPECT_EQ(typeLines, 1) << p->text();
  // Five id lines in this order, each with the number the model gives.
  std::size_t at = 0;
  for (const auto& id : ids) {
    EXPECT_LT(id.second, 1000u);
    bool found = false;
    for (; at < lines.size(); ++at)
      if (lines[at].rfind(id.first, 0) == 0) {
        EXPECT_EQ(lines[at], id.first + std::to_string(id.second));
        found = true;
        break;
      }
    EXPECT_TRUE(found) << id.first << "\n" << p->text();
  }
  p->kill(SIGTERM);
  ASSERT_TRUE(p->waitExit(5));
  EXPECT_TRUE(WIFEXITED(p->status()) && WEXITSTATUS(p->status()) == 0) << p->status();
}

struct Failure {
  const char* name;
  std::function<void(RobotRoot&)> setup;
  const char* text;  // expected in the output
  int status;
};

class StartupFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(StartupFailure, OneLineAndStatus) {
  const Failure& f = GetParam();
  RobotRoot r;
  f.setup(r);
  auto p = mpctest::startController(r, g_env->runtime);
  ASSERT_TRUE(p->waitExit(10)) << p->text();
  p->wait();
  const int st = p->status();
  ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0) << "\n" << p->text();
  EXPECT_EQ(WEXITSTATUS(st), f.status) << p->text();
  // The output pipe may still be read after the exit.
  p->waitLine([&](const std::string& l) { return l.find(f.text) != std::string::npos; }, 2);
  EXPECT_EQ(mpctest::countLines(*p, f.text), 1) << p->text();
  // Nothing ran: no MPC, no uncaught exception.
  EXPECT_EQ(mpctest::countLines(*p, "SRGB_MPC_IMPL::start"), 0) << p->text();
  EXPECT_EQ(mpctest::countLines(*p, "terminate called"), 0) << p->text();
}

const Failure kFailures[] = {
    {"NoParamFileForType", [](RobotRoot& r) { r.setSerial("KEST"); }, "[FATAL]", 1},
    {"EmptyType", [](RobotRoot& r) { r.setSerial("_X"); }, "Robot serial number is empty!", 0},
    {"MissingVxScale", [](RobotRoot& r) { r.setParam("vx_scale", ""); }, "init param failed ...", 1},
    {"ZelKWithoutMenu", [](RobotRoot& r) { r.setButton("ZelK_controller.yaml", "MENU", ""); },
     "init ZelKControllerParam failed ...", 1},
    {"LogitechFractionalA", [](RobotRoot& r) { r.setButton("Logitech_controller.yaml", "A", "2.5"); },
     "init LogitechControllerparamHandler failed ...", 1},
    {"NoZelKFile", [](RobotRoot& r) { std::filesystem::remove(r.param + "/ZelK_controller.yaml"); },
     "init ZelKControllerParam failed ...", 1},
    {"NoUrdf", [](RobotRoot& r) { r.setParam("urdf", "missing.urdf"); }, "cannot load the robot model", 1},
    {"UnknownFoot", [](RobotRoot& r) { r.setParam("foot_l", "toe_L_Link"); }, "foot_l body 'toe_L_Link' is not in", 1},
    {"UnknownHip", [](RobotRoot& r) { r.setParam("hip_r", "hip_X_Joint"); }, "hip_r joint 'hip_X_Joint' is not in", 1},
    {"UnknownBase", [](RobotRoot& r) { r.setParam("base", "trunk"); }, "base body 'trunk' is not in", 1},
    {"ZeroHorizons", [](RobotRoot& r) { r.setParam("horizons", "0"); }, "horizons must be above 0", 1},
    {"NegativeDtMpc", [](RobotRoot& r) { r.setParam("dtMPC", "-0.02"); }, "dtMPC must be above 0", 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, StartupFailure, ::testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<Failure>& i) { return std::string(i.param.name); });

// The empty type ends before anything is advertised: no robot type line,
// no model, no topics.
TEST(Startup, EmptyTypeAdvertisesNothing) {
  RobotRoot r("_X");
  auto p = mpctest::startController(r, g_env->runtime);
  ASSERT_TRUE(p->waitExit(10));
  EXPECT_TRUE(p->waitFor("[ERROR]", 2)) << p->text();
  EXPECT_EQ(mpctest::countLines(*p, "Robot Type"), 0) << p->text();
  EXPECT_EQ(mpctest::countLines(*p, "dataSets.robotModelData"), 0) << p->text();
  // No node registration was left behind in the runtime folder.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(g_env->runtime)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 0);
}

}  // namespace
