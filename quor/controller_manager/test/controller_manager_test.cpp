#include "quor/controller_manager/controller_manager.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "quor/robot_common/robot_hw.h"

namespace {

namespace fs = std::filesystem;
using quor::controller_manager::ControllerManager;
namespace cm = quor::controller_manager_msgs;

std::string pluginDir() { return std::string(std::getenv("QUOR_BUILD_DIR")) + "/lib"; }
std::string pluginLib() { return pluginDir() + "/libquortest_test_controller.so"; }

bool libraryMapped(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorcontrol_test_" + std::to_string(getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    marker_ = (dir_ / "marker").string();
    setenv("QUOR_PLUGIN_PATH", pluginDir().c_str(), 1);
    hw_.joint_state_buffer.writeNonRT(state(3));
  }
  void TearDown() override {
    stopLoop();
    manager_.reset();
    fs::remove_all(dir_);
  }

  static std::shared_ptr<const quor::controller_msgs::JointState> state(uint32_t na) {
    auto s = std::make_shared<quor::controller_msgs::JointState>();
    s->na = na;
    s->q.assign(na, 0.f);
    s->v.assign(na, 0.f);
    s->tau.assign(na, 0.f);
    return s;
  }

  // A controller file with the given entries under "quorcontrollers".
  void makeManager(const std::string& controllers) {
    const std::string file = (dir_ / "controllers.yaml").string();
    std::ofstream(file) << "quorcontrollers:\n" << controllers;
    manager_ = std::make_unique<ControllerManager>("/kest1", &hw_, file);
  }
  std::string entry(const std::string& name, const std::string& extra = "") {
    return "  " + name + ":\n    type: quortest::TestController\n    marker_file: " + marker_ + "\n" + extra;
  }

  // Plays the host's control thread.
  void startLoop() {
    running_ = true;
    loop_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "hardware_update");
      while (running_) {
        manager_->update(quor::Time::now(), quor::Duration(0, 100000000), false);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  void stopLoop() {
    running_ = false;
    if (loop_.joinable()) loop_.join();
  }

  bool doSwitch(std::vector<std::string> start, std::vector<std::string> stop, int strictness,
                double timeout = 3.0) {
    cm::SwitchControllerRequest req;
    cm::SwitchControllerResponse resp;
    req.start_controllers = start;
    req.stop_controllers = stop;
    req.strictness = strictness;
    req.timeout = timeout;
    manager_->switchControllerSrv(req, resp);
    return resp.ok;
  }

  fs::path dir_;
  std::string marker_;
  quor::robot_common::RobotHW hw_;
  std::unique_ptr<ControllerManager> manager_;
  std::atomic<bool> running_{false};
  std::thread loop_;
};

TEST(ControllerManagerNames, LibraryNameForClass) {
  const std::pair<const char*, const char*> cases[] = {
      {"kest1a::PointfootWalk", "libkest1a_pointfoot_walk.so"},
      {"sorlc2::PointfootSit", "libsorlc2_pointfoot_sit.so"},
      {"kest1a::SolefootRecover", "libkest1a_solefoot_recover.so"},
      {"quortest::TestController", "libquortest_test_controller.so"},
      {"a::IMUFilter", "liba_imu_filter.so"},
      {"Plain", "libplain.so"},
      {"../evil", ""},
      {"a/b::C", ""},
      {"a:b", ""},
      {"a::", ""},
      {"::A", ""},
      {"", ""},
      {"a b::C", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ControllerManager::libraryNameForClass(c.first), c.second) << c.first;
}

TEST(ControllerManagerNames, PluginPath) {
  setenv("QUOR_PLUGIN_PATH", "/x:/y::/z", 1);
  EXPECT_EQ(ControllerManager::pluginPath(), (std::vector<std::string>{"/x", "/y", "/z"}));
  unsetenv("QUOR_PLUGIN_PATH");
  setenv("QUOR_ROOT", "/some/root", 1);
  EXPECT_EQ(ControllerManager::pluginPath(), (std::vector<std::string>{"/some/root/lib"}));
}

TEST_F(ManagerTest, LoadsNamesAndInitialisesAController) {
  makeManager(entry("ctl"));
  ASSERT_TRUE(manager_->loadController("ctl"));
  EXPECT_EQ(manager_->getControllerNames(), std::vector<std::string>{"ctl"});
  EXPECT_EQ(manager_->getControllerState("ctl"), "initialized");
  EXPECT_NE(readFile(marker_).find("init ctl"), std::string::npos);

  cm::ListControllersRequest req;
  cm::ListControllersResponse resp;
  manager_->listControllersSrv(req, resp);
  ASSERT_EQ(resp.controller.size(), 1u);
  EXPECT_EQ(resp.controller[0].name, "ctl");
  EXPECT_EQ(resp.controller[0].state, "initialized");
  EXPECT_EQ(resp.controller[0].type, "quortest::TestController");
}

TEST_F(ManagerTest, LoadFailures) {
  makeManager(entry("ok") + entry("failing", "    fail_init: true\n") +
              "  untyped:\n    marker_file: x\n"
              "  unknown:\n    type: quortest::NoSuchController\n"
              "  evil:\n    type: ../../tmp/x\n"
              "  scalar: 3\n");
  ASSERT_TRUE(manager_->loadController("ok"));
  // Each failure says why; all but the second "ok" are remembered as failed.
  const std::map<std::string, std::string> reasons = {
      {"ok", "already loaded"},
      {"failing", "init returned false"},
      {"untyped", "type is not given"},
      {"unknown", "'quortest::NoSuchController' does not exist"},
      {"evil", "not a class name"},
      {"scalar", "type is not given"},
      {"absent", "does not name it"}};
  for (const auto& r : reasons) {
    std::string why;
    EXPECT_FALSE(manager_->loadController(r.first, &why)) << r.first;
    EXPECT_NE(why.find(r.second), std::string::npos) << r.first << ": " << why;
  }
  EXPECT_EQ(manager_->getControllerNames(), std::vector<std::string>{"ok"});
  const auto failed = manager_->getFailedControllers();
  EXPECT_EQ(failed.size(), reasons.size() - 1);
  EXPECT_EQ(failed.count("ok"), 0u);
  // The controller that failed its init was deleted again.
  EXPECT_NE(readFile(marker_).find("destroyed failing"), std::string::npos);
}

TEST_F(ManagerTest, UnreadableControllerFileLoadsNothing) {
  const std::string file = (dir_ / "bad.yaml").string();
  std::ofstream(file) << "quorcontrollers: [unclosed\n";
  manager_ = std::make_unique<ControllerManager>("", &hw_, file);
  EXPECT_FALSE(manager_->loadController("ctl"));
}

TEST_F(ManagerTest, SwitchRunsStartingAndStoppingOnTheControlThread) {
  makeManager(entry("a") + entry("b"));
  ASSERT_TRUE(manager_->loadController("a"));
  ASSERT_TRUE(manager_->loadController("b"));
  startLoop();
  ASSERT_TRUE(doSwitch({"a"}, {}, cm::SwitchControllerRequest::STRICT));
  EXPECT_EQ(manager_->getControllerState("a"), "running");
  EXPECT_EQ(manager_->getControllerState("b"), "initialized");

  ASSERT_TRUE(doSwitch({"b"}, {"a"}, cm::SwitchControllerRequest::BEST_EFFORT));
  EXPECT_EQ(manager_->getControllerState("a"), "stopped");
  EXPECT_EQ(manager_->getControllerState("b"), "running");
  stopLoop();
  const std::string log = readFile(marker_);
  EXPECT_NE(log.find("starting a hardware_update\n"), std::string::npos) << log;
  // Stopping comes before starting within one switch.
  const size_t stop_a = log.find("stopping a hardware_update\n");
  const size_t start_b = log.find("starting b hardware_update\n");
  ASSERT_NE(stop_a, std::string::npos) << log;
  ASSERT_NE(start_b, std::string::npos) << log;
  EXPECT_LT(stop_a, start_b);
}

TEST_F(ManagerTest, SwitchStrictness) {
  makeManager(entry("a") + entry("b"));
  ASSERT_TRUE(manager_->loadController("a"));
  ASSERT_TRUE(manager_->loadController("b"));
  startLoop();
  const int STRICT = cm::SwitchControllerRequest::STRICT;
  const int BEST = cm::SwitchControllerRequest::BEST_EFFORT;
  struct Case {
    std::vector<std::string> start, stop;
    int strictness;
    bool ok;
    const char* a_after;
    const char* b_after;
  } cases[] = {
      {{"a", "nobody"}, {}, STRICT, false, "initialized", "initialized"},
      {{"a"}, {"b"}, STRICT, false, "initialized", "initialized"},  // b is not running
      {{"a"}, {}, 7, false, "initialized", "initialized"},
      {{"a", "nobody"}, {"b"}, BEST, true, "running", "initialized"},
      {{"a"}, {}, STRICT, false, "running", "initialized"},  // already running
      {{"a"}, {}, BEST, true, "running", "initialized"},
      {{"a"}, {"a"}, STRICT, true, "running", "initialized"},  // restart
      {{"b"}, {"a"}, 0, true, "stopped", "running"},  // 0 means best effort
  };
  for (const Case& c : cases) {
    EXPECT_EQ(doSwitch(c.start, c.stop, c.strictness), c.ok);
    EXPECT_EQ(manager_->getControllerState("a"), c.a_after);
    EXPECT_EQ(manager_->getControllerState("b"), c.b_after);
  }
}

TEST_F(ManagerTest, SwitchWithoutControlLoopTimesOutAndIsWithdrawn) {
  makeManager(entry("a"));
  ASSERT_TRUE(manager_->loadController("a"));
  EXPECT_FALSE(doSwitch({"a"}, {}, cm::SwitchControllerRequest::STRICT, 0.2));
  manager_->update(quor::Time::now(), quor::Duration(0, 100000000));
  EXPECT_EQ(manager_->getControllerState("a"), "initialized");
}

TEST_F(ManagerTest, UpdateLetsAControllerExceptionThrough) {
  makeManager(entry("a", "    throw_after: 2\n"));
  ASSERT_TRUE(manager_->loadController("a"));
  std::thread sw([this] { doSwitch({"a"}, {}, cm::SwitchControllerRequest::STRICT); });
  const quor::Duration period(0, 100000000);
  while (manager_->getControllerState("a") != "running") {
    manager_->update(quor::Time::now(), period);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sw.join();
  // The switching cycle made the first update.
  EXPECT_NO_THROW(manager_->update(quor::Time::now(), period));
  EXPECT_THROW(manager_->update(quor::Time::now(), period), std::runtime_error);
}

TEST_F(ManagerTest, DestructionDeletesControllersBeforeClosingTheirLibrary) {
  makeManager(entry("a") + entry("b"));
  ASSERT_TRUE(manager_->loadController("a"));
  ASSERT_TRUE(manager_->loadController("b"));
  EXPECT_TRUE(libraryMapped(pluginLib()));
  manager_.reset();
  const std::string log = readFile(marker_);
  EXPECT_NE(log.find("destroyed a"), std::string::npos) << log;
  EXPECT_NE(log.find("destroyed b"), std::string::npos) << log;
  EXPECT_FALSE(libraryMapped(pluginLib()));
}

}  // namespace
