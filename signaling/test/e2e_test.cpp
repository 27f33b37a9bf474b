// SDK requests through the real behaviour application: signaling and vantor
// as processes, the test program as the controller manager and every other
// peer.
#include <controller_manager_msgs/ListControllers.h>
#include <controller_manager_msgs/SwitchController.h>

#include <filesystem>

#include "fixture.h"

namespace sigtest {
namespace {

namespace cm = quor::controller_manager_msgs;

// A controller manager under "/kest1" that lists its controllers and
// records and carries out every switch.
class FakeManager {
 public:
  FakeManager()
      : list_("/kest1/controller_manager/list_controllers",
              [this](const cm::ListControllers::Request&, cm::ListControllers::Response& resp) {
                std::lock_guard<std::mutex> lock(mutex_);
                for (const auto& c : controllers_) {
                  cm::ControllerState s;
                  s.name = c.first;
                  s.state = c.second;
                  resp.controller.push_back(s);
                }
              }),
        switch_("/kest1/controller_manager/switch_controller",
                [this](const cm::SwitchController::Request& req, cm::SwitchController::Response& resp) {
                  std::lock_guard<std::mutex> lock(mutex_);
                  starts_.push_back(req.start_controllers);
                  for (auto& c : controllers_) {
                    for (const auto& s : req.stop_controllers)
                      if (c.first == s) c.second = "stopped";
                    for (const auto& s : req.start_controllers)
                      if (c.first == s) c.second = "running";
                  }
                  resp.ok = true;
                }) {
    quor::nh()->advertiseService(list_);
    quor::nh()->advertiseService(switch_);
  }
  std::vector<std::vector<std::string>> starts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> controllers_ = {
      {"damping", "running"}, {"prepare", "stopped"}, {"stand", "stopped"},   {"walk", "stopped"},
      {"stair", "stopped"},   {"sit", "stopped"},     {"recover", "stopped"}, {"marktime", "stopped"}};
  std::vector<std::vector<std::string>> starts_;
  quor::ServiceServer<cm::ListControllers> list_;
  quor::ServiceServer<cm::SwitchController> switch_;
};

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(EndToEnd, StandRequestsReachTheBehaviourApplication) {
  SIG_SKIP_UNLESS_ISOLATED();
  FakeManager manager;
  const std::string kest = g_world->env->etc() + "/kest";
  std::filesystem::remove_all(kest);
  std::filesystem::copy(dorvex_test::sourceDir() + "/config/etc/kest", kest,
                        std::filesystem::copy_options::recursive);
  auto vars = g_world->env->vars;
  vars["IS_SIM"] = "1";
  vars["QUOR_LOG_SCREEN"] = "1";
  vars["QUOR_LOG_LEVEL"] = "1";
  launch_test::Child vantor({launch_test::binDir() + "/vantor"}, vars);
  auto vantorOut = [&] { return vantor.out() + vantor.err(); };
  ASSERT_TRUE(eventually([&] { return vantorOut().find("get height_offset:") != std::string::npos; }, 10))
      << vantorOut();
  SigProc sig(Vars{{"IS_SIM", "1"}});
  ASSERT_TRUE(sig.ready());
  Sdk sdk;
  ASSERT_TRUE(sdk.connect());
  // Both programs past their diagnostics start-up windows, vantor listening.
  std::this_thread::sleep_for(std::chrono::milliseconds(3300));

  // Two requests in a row: each press reaches vantor as an event.
  EXPECT_EQ(sdk.call("request_stand_mode"), "success");
  EXPECT_EQ(sdk.call("request_stand_mode"), "success");
  ASSERT_TRUE(eventually([&] { return countOf(vantorOut(), ">>triggle event:EV_PREPARE") >= 2; }, 5))
      << vantorOut();
  EXPECT_EQ(countOf(vantorOut(), ">>same event"), 0u) << vantorOut();
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& s : manager.starts())
          if (s == std::vector<std::string>{"prepare"}) return true;
        return false;
      },
      5))
      << vantorOut();

  // The prepare controller reaching its goal: the stand notification.
  peers().diag("controller", "prepare", 0, 1, "prepare");
  const json::Object n = sdk.waitTitle("notify_stand_mode", 3);
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(str(static_cast<const json::Object&>(n["data"]), "result"), "success");
  EXPECT_FALSE(sdk.waitInfo([](const json::Object& d) { return str(d, "status") == "STAND"; }, 2).empty());
}

}  // namespace
}  // namespace sigtest
