// controllerhost with the kest1a plug-ins and generated policy folders of
// which some are broken: the host must go on serving the others, damping
// above all. Its own program: the middleware node of a test process starts
// once.
#include <chrono>
#include <fstream>
#include <map>

#include "controllerhost_robot.h"
#include "quor/testing/proc.h"

using namespace kest1_e2e;

namespace {

struct Broken {
  const char* controller;
  const char* why;  // part of the reason given
};

// One run of the host with the files as they are: each controller of
// `broken` fails to load with its reason (log and "/diagnostics_value"), a
// switch to it is refused, prepare and damping are served.
void serveAround(const HostRoot& env, const std::vector<Broken>& broken) {
  std::mutex mutex;
  std::map<std::string, std::string> reported;  // frame_id (controller) -> message
  quor::Subscriber<quor::diagnostic_msgs::DiagnosticValue> diag(
      "/diagnostics_value", [&](const quor::diagnostic_msgs::DiagnosticValue& d) {
        if (d.name != "controllerhost" || d.level != 2) return;
        std::lock_guard<std::mutex> lock(mutex);
        reported[d.header.frame_id] = d.message;
      });
  quor::nh()->subscribe(diag, true, true, -1);
  Robot robot({0.0f, 0.1f, 0.8f, 0.0f, -0.1f, -0.8f});
  const auto started = std::chrono::steady_clock::now();
  auto hostProc = env.startHost("kest1a_pointfoot.yaml");
  quortest::Proc& host = *hostProc;
  ASSERT_TRUE(robot.waitCommand([](const Cmd& c) { return c.na == 6; }, 15.0)) << host.text();
  quortest::logFigure("host start to first command", std::chrono::duration<double>(
                                                         std::chrono::steady_clock::now() - started).count(), "s");

  for (const Broken& c : broken) {
    SCOPED_TRACE(c.controller);
    const std::string head = std::string("Load controller \"") + c.controller + "\" failed!";
    EXPECT_TRUE(host.waitLine(
        [&](const std::string& l) {
          return l.find(head) != std::string::npos && l.find(c.why) != std::string::npos;
        },
        5.0))
        << host.text();
    // Re-sent every 5 s, so a late listener hears it too.
    std::string message;
    quortest::waitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          if (reported.count(c.controller)) message = reported[c.controller];
          return !message.empty();
        },
        12, std::chrono::milliseconds(20));
    EXPECT_NE(message.find(std::string("\"") + c.controller + "\""), std::string::npos) << message;
    EXPECT_NE(message.find(c.why), std::string::npos) << message;
    // A switch to it is refused as a whole.
    EXPECT_FALSE(switchTo(c.controller, {}));
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(reported.count("prepare") + reported.count("damping"), 0u);
  }

  // The controllers that loaded are served: prepare moves the joints, and
  // a refused switch to walk leaves it running.
  ASSERT_TRUE(switchTo("prepare", {})) << host.text();
  EXPECT_TRUE(robot.waitCommand([](const Cmd& c) { return c.kp0 == 140.0f; }, 3.0));
  EXPECT_FALSE(switchTo("walk", {"prepare"}));
  const auto refused = std::chrono::steady_clock::now();
  EXPECT_TRUE(robot.waitCommand([&](const Cmd& c) { return c.kp0 == 140.0f && c.at > refused; }, 3.0));

  // Damping reaches every joint.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(switchTo("damping", {"prepare"})) << host.text();
  EXPECT_TRUE(robot.waitDiag("damping", 1, "damping", 3.0));
  EXPECT_TRUE(robot.waitCommand([&](const Cmd& c) { return c.damping && c.at >= asked; }, 3.0));

  EXPECT_FALSE(host.waitExit(0.0)) << "the host ended: " << host.text();
  host.kill(SIGTERM);
  host.wait();
}

}  // namespace

// A broken policy file takes only its own controller away: the host stays
// up, says which controller failed and why (log and "/diagnostics_value"),
// refuses to switch to it, and still serves the others, damping above all.
TEST(ControllerHostE2E, BrokenPolicyFilesLeaveTheOtherControllersAndDamping) {
  HostRoot env("kest1_e2e_broken");
  ASSERT_TRUE(env.ok);
  const std::string& root = env.root;
  const std::string etc = root + "/etc/";
  // walk: an operator the policy layer does not run; sit: cut short; stand:
  // its encoder is missing.
  std::filesystem::copy_file(root + "/models/unsupported_op.onnx",
                             etc + "kest1a_pointfoot_walk/policy_walk/policy/policy.onnx",
                             std::filesystem::copy_options::overwrite_existing);
  const std::string sit = etc + "kest1a_pointfoot_sit/policy_sit/policy/policy.onnx";
  std::filesystem::resize_file(sit, std::filesystem::file_size(sit) / 2);
  std::filesystem::remove(etc + "kest1a_pointfoot_stand/policy_stand/policy/encoder.onnx");
  std::ofstream(etc + "kest1a_pointfoot.yaml")
      << "update_rate: 500\nnamespace: kest1\ntopic_imu: /ImuData\n"
         "topic_jointstate: RobotStatePointFoot\ntopic_jointcmd: RobotCmdPointFoot\n"
         "quorcontrollers:\n"
         "  prepare:\n    type: kest1a::PointfootPrepare\n"
         "  stand:\n    type: kest1a::PointfootStand\n"
         "  walk:\n    type: kest1a::PointfootWalk\n"
         "  sit:\n    type: kest1a::PointfootSit\n"
         "  damping:\n    type: kest1a::PointfootDamping\n";
  serveAround(env, {{"walk", "operator \"Erf\" is not supported"},
                    {"sit", "invalid model file"},
                    {"stand", "init returned false"}});

  // Hostile files, refused before anything is allocated for them: walk's
  // policy declares [1, 2147483648] (8 GiB of input), sit's is a megabyte of
  // Gather indices (a million nodes once rewritten).
  std::filesystem::copy_file(root + "/models/huge_input.onnx",
                             etc + "kest1a_pointfoot_walk/policy_walk/policy/policy.onnx",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(root + "/models/gather_1mb.onnx", sit, std::filesystem::copy_options::overwrite_existing);
  serveAround(env, {{"walk", "declares Shape: [1, 2147483648], more than 16777216 elements"},
                    {"sit", "Gather index lists need more than 256 slices"}});
  quor::shutdown();
}
