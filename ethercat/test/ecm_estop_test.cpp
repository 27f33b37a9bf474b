// The whole simulated robot of a launch file under the real launcher: after
// the README's steps the joints follow the controllers, an SDK client drives
// the robot to walking, and the emergency stop (L1+X on the gamepad, the SDK
// "stop") puts every joint's command into damping within 1 s.
// The launch file and robot data are config/launch/$QUOR_ESTOP_LAUNCH and
// config/$QUOR_ESTOP_IMPTDATA (default: the EtherCAT master's sim_ecm.yaml
// and imptdata-ecm), so the same test runs against either back-end.
#include <gtest/gtest.h>
#include <math.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>

#include <controller_msgs/JointCmd.h>
#include <controller_msgs/JointState.h>
#include <diagnostic_msgs/DiagnosticValue.h>
#include <sensor_msgs/Joy.h>

#include "quor/testing/launch_harness.h"
#include "quor/testing/proc.h"
#include "quor/testing/rerun.h"
#include "quor/os/quor.h"

using namespace launch_test;
namespace fs = std::filesystem;
using quor::controller_msgs::JointCmd;
using quor::controller_msgs::JointState;
using quor::diagnostic_msgs::DiagnosticValue;

namespace {

const bool g_net_isolated = launch_test::isolateNetwork();

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Waits until `pred` holds; the bound is widened by the test factor.
bool waitFor(const std::function<bool()>& pred, double seconds) {
  const long long end = monotonicMs() + (long long)(seconds * 1000 * timeScale());
  while (!pred()) {
    if (monotonicMs() > end) return false;
    usleep(20000);
  }
  return true;
}

// The damping controller's command: no stiffness, a damping gain, no targets.
bool dampingCommand(const JointCmd& c) {
  if (c.na == 0 || c.kp.size() < c.na || c.kd.size() < c.na || c.q.size() < c.na || c.tau.size() < c.na)
    return false;
  for (size_t i = 0; i < c.na; ++i)
    if (c.kp[i] != 0.0f || !(c.kd[i] > 0.0f) || c.q[i] != 0.0f || c.tau[i] != 0.0f) return false;
  return true;
}

struct Robot {
  std::mutex mu;
  std::vector<std::pair<long long, JointCmd>> cmds;
  JointState state;
  long long stateCount = 0;
  std::vector<DiagnosticValue> diags;

  void onCmd(const JointCmd& c) {
    std::lock_guard<std::mutex> g(mu);
    cmds.emplace_back(monotonicMs(), c);
    if (cmds.size() > 20000) cmds.erase(cmds.begin(), cmds.begin() + 10000);
  }
  // Time of the first damping command at or after `since`, -1 if none.
  long long firstDamping(long long since) {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& c : cmds)
      if (c.first >= since && dampingCommand(c.second)) return c.first;
    return -1;
  }
  // The controller `name` reported `code` (0 started, 1 goal reached).
  bool controllerReported(const std::string& name, size_t from, int code = 0) {
    std::lock_guard<std::mutex> g(mu);
    for (size_t i = from; i < diags.size(); ++i)
      if (diags[i].name == "controller" && diags[i].message == name && diags[i].level == 0 && diags[i].code == code)
        return true;
    return false;
  }
  size_t diagMark() {
    std::lock_guard<std::mutex> g(mu);
    return diags.size();
  }
  // Joints follow: the newest state within `tol` of the newest command
  // that holds the joints with stiffness.
  bool following(double tol) {
    std::lock_guard<std::mutex> g(mu);
    if (cmds.empty() || state.q.size() < 6) return false;
    const JointCmd& c = cmds.back().second;
    if (c.na < 6 || c.q.size() < 6 || c.kp.size() < 6) return false;
    for (size_t i = 0; i < 6; ++i)
      if (c.kp[i] <= 0.0f || fabs(double(c.q[i]) - state.q[i]) > tol) return false;
    return true;
  }
};

// The client waits for the state a motion leads to (its --wait, 20 s by
// default); a starved robot gets there later, so that wait and the client's
// own limit follow the test factor.
int sdk(const std::string& src, const std::string& build, const std::string& args, std::string* out) {
  std::string err;
  const int wait_s = static_cast<int>(20 * timeScale());
  const int rc = runCommand(build + "/bin/sdk_client --port 5000 --wait " + std::to_string(wait_s) + " " + args,
                            out, &err, wait_s + 15);
  *out += err;
  (void)src;
  return rc;
}

TEST(EcmEstop, SdkDrivesTheRobotAndTheEmergencyStopDamps) {
  if (!tmpIsolated() || !g_net_isolated) GTEST_SKIP() << "needs private mount and network namespaces (root)";
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string src = std::getenv("QUOR_SOURCE_DIR");
  const std::string build = std::getenv("QUOR_BUILD_DIR");
  const std::string launch = envOr("QUOR_ESTOP_LAUNCH", "sim_ecm.yaml");
  const std::string data = envOr("QUOR_ESTOP_IMPTDATA", "imptdata-ecm");
  // Folders as scripts/run.sh lays them out; on the master, the drive file
  // of the robot from the sorl point-foot template (run.sh's master branch).
  const SimFolders f = makeSimFolders(data);
  std::smatch m;
  const std::string snText = readFile(f.imptdata + "/sn.yaml");
  ASSERT_TRUE(std::regex_search(snText, m, std::regex("sn: *([A-Za-z0-9_-]+)")));
  const std::string sn = m[1];
  if (launch == "sim_ecm.yaml") {
    fs::create_directories(f.imptdata + "/ethercat");
    writeFile(f.imptdata + "/ethercat/ethercat_" + sn + ".yaml",
              std::regex_replace(readFile(src + "/ecat_relay/config/ethercat_PF_SORL_xxx.yaml"),
                                 std::regex("device_name:[^\n]*"), "device_name: \"\""));
  }
  ASSERT_EQ(chdir(f.work.c_str()), 0);
  Launcher l(readFile(src + "/config/launch/" + launch), f.env(), f.work);
  ASSERT_TRUE(l.start());

  setenv("QUOR_RUNTIME_DIR", f.runtime.c_str(), 1);
  setenv("QUOR_IMPTDATA", f.imptdata.c_str(), 1);
  ASSERT_TRUE(quor::init("ecm_estop_test", [] {}, 0, "127.0.0.1", true));
  Robot r;
  quor::Subscriber<JointCmd> cs("RobotCmdPointFoot", [&](const std::shared_ptr<const JointCmd>& c) { r.onCmd(*c); });
  quor::Subscriber<JointState> ss("RobotStatePointFoot", [&](const std::shared_ptr<const JointState>& s) {
    std::lock_guard<std::mutex> g(r.mu);
    r.state = *s;
    ++r.stateCount;
  });
  quor::Subscriber<DiagnosticValue> ds("/diagnostics_value", [&](const std::shared_ptr<const DiagnosticValue>& d) {
    std::lock_guard<std::mutex> g(r.mu);
    r.diags.push_back(*d);
  });
  quor::nh()->subscribe(cs, false, false, -1);
  quor::nh()->subscribe(ss, false, false, -1);
  quor::nh()->subscribe(ds, false, true, -1);
  quor::Publisher joy("/joystick", quor::sensor_msgs::Joy());
  quor::nh()->advertise(joy, false, 50);
  quor::Publisher diagPub("/diagnostics_value", DiagnosticValue());
  quor::nh()->advertise(diagPub, false, 50);
  const std::string appLog = f.work + "/log/quor_apps.log";
  auto context = [&] {
    return "\n--- apps ---\n" + logExcerpt(appLog, "vantor|kest|ontroller|ethercat|alibration|signaling|ecm",
                                            "robot_cfg|did not answer|DC out of sync|PDO frameidx|resumed OPERATIONAL",
                                            30000);
  };

  // Joint states flow once the back-end is up.
  ASSERT_TRUE(waitFor(
      [&] {
        std::lock_guard<std::mutex> g(r.mu);
        return r.stateCount > 100;
      },
      60))
      << context() << "\n--- launcher ---\n" << l.log() << l.out();
  // README: the joints follow the controllers after a "calibration"
  // diagnostic with code 0 (which a finished calibration sends; the robot
  // data holds the stored offsets). The master listens for it for 3 s after
  // its start, so a master the launcher started again (after a bus drop on a
  // starved machine) is told again.
  auto occurrences = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  };
  auto calibrations = [&] {
    return occurrences(readFile(appLog), "Calibration success") + occurrences(l.log(), "calibration done") +
           occurrences(l.out(), "calibration done");
  };
  auto masterStarts = [&] { return occurrences(readFile(appLog), "started again: the last run"); };
  auto calibrate = [&](size_t before) {
    return waitFor(
        [&] {
          DiagnosticValue d;
          d.name = "calibration";
          d.code = 0;
          d.level = 0;
          d.message = "OK";
          diagPub.publish(d);
          return calibrations() > before || launch != "sim_ecm.yaml";
        },
        20);
  };
  ASSERT_TRUE(calibrate(0)) << context();
  size_t starts = masterStarts();

  // Asks for a motion until the controller it leads to has started (its
  // "controller" diagnostic since `mark`); early requests fail while the
  // robot comes up. Once the controller runs, the client must have seen the
  // robot reach the new state, or, with `reach` false (the client returns
  // with the server's reply), the server must have forwarded the request.
  auto request = [&](const char* motion, const char* controller, size_t mark, std::string* out,
                     bool reach = true) {
    out->clear();
    const int rc = sdk(src, build, std::string(reach ? "" : "--no-wait ") + "--accid " + sn + " " + motion, out);
    const bool started = waitFor([&] { return r.controllerReported(controller, mark); }, rc == 0 ? 5 : 0.5);
    if (started) {
      EXPECT_EQ(rc, 0) << "the robot started \"" << controller << "\" but the client said: " << *out << context();
    }
    return started;
  };
  // SDK "stand" is the gamepad's L1+B (prepare: the folded pose), "walk"
  // its L1+Y (stand up, then walking).
  // Sets `walking` once the robot walks (an ASSERT failure ends it early).
  bool walking = false;
  auto driveToWalk = [&](const char* why) {
    SCOPED_TRACE(why);
    walking = false;
    std::string out;
    size_t mark = r.diagMark();
    // The SDK server answers once vantor and the IMU are up.
    ASSERT_TRUE(waitFor([&] { return request("stand", "prepare", mark, &out); }, 60)) << out << context();
    ASSERT_TRUE(waitFor([&] { return r.controllerReported("prepare", mark, 1); }, 30))
        << "the joints do not reach the prepare pose" << context();
    EXPECT_TRUE(r.following(0.1)) << "joints do not follow the prepare controller";
    mark = r.diagMark();
    ASSERT_TRUE(waitFor([&] { return request("walk", "walk", mark, &out); }, 60)) << out << context();
    // Walking for a moment, with a velocity command.
    EXPECT_EQ(sdk(src, build, "--accid " + sn + " twist 0.3 0 0 1", &out), 0) << out;
    walking = true;
  };

  auto pressL1X = [&] {
    quor::sensor_msgs::Joy j;
    j.axes.assign(8, 0.0f);
    j.buttons.assign(11, 0);
    j.buttons[4] = 1;  // L1
    j.buttons[2] = 1;  // X
    joy.publish(j);
    usleep(100000);
    j.buttons.assign(11, 0);
    joy.publish(j);
  };
  // The client sends the SDK "stop" at once, so the time measured is the
  // robot's; it then waits for the DAMPING state.
  auto stopRequest = [&](std::string* out) {
    out->clear();
    EXPECT_EQ(sdk(src, build, "--accid " + sn + " stop", out), 0) << *out;
    EXPECT_NE(out->find("state: DAMPING"), std::string::npos) << *out;
  };
  // The promise is 1 s; the bound leaves room for a loaded two-core machine.
  const double bound = quortest::promiseBound(1.0);
  // On a starved machine the simulated bus may stay silent past the master's
  // limit: the master reports its slaves missing (the bridge its board link)
  // and the robot damps by itself, as it must. A scenario that failed after
  // such a report is run again (three runs at most); so is one whose damping
  // came with such a report, as it would not show the stop's own.
  auto busDropped = [&](size_t mark) {
    std::lock_guard<std::mutex> g(r.mu);
    for (size_t i = mark; i < r.diags.size(); ++i)
      if (r.diags[i].name == "ethercat" && (r.diags[i].code == 0xF106 || r.diags[i].code == 0xE003)) return true;
    return false;
  };
  // Asks for the stop, then every joint in damping within the bound, and no
  // bus drop while the stop was under way.
  auto damps = [&](const char* what, const std::function<void()>& stop, const std::string& out) {
    const size_t mark = r.diagMark();
    const long long t0 = monotonicMs();
    stop();
    ASSERT_TRUE(waitFor([&] { return r.firstDamping(t0) >= 0; }, 7)) << out << context();
    const double took = (r.firstDamping(t0) - t0) / 1000.0;
    std::printf("%s: every joint in damping after %.3f s (bound %.1f s)\n", what, took, bound);
    EXPECT_LE(took, bound);
    EXPECT_FALSE(busDropped(mark)) << "the bus dropped while the stop was under way" << context();
  };
  auto scenario = [&](const char* what, const std::function<void()>& body) {
    SCOPED_TRACE(what);
    size_t mark = r.diagMark();
    return quortest::rerunIfSpoiled(what, 3, body, [&] { return busDropped(mark); }, [&] {
      if (masterStarts() > starts) {
        // Started again: uncalibrated until told.
        const size_t before = calibrations();
        EXPECT_TRUE(waitFor([&] { return calibrate(before); }, 60)) << "no calibration after the restart"
                                                                    << context();
        starts = masterStarts();
      }
      mark = r.diagMark();
    });
  };
  std::string out;
  // 1. Walking, then L1+X on the gamepad.
  if (!scenario("L1+X while walking", [&] {
        driveToWalk("gamepad");
        if (!walking) return;
        damps("L1+X while walking", [&] { pressL1X(); }, "");
      }))
    return;
  // 2. Walking again, then the SDK "stop".
  if (!scenario("SDK stop while walking", [&] {
        driveToWalk("sdk");
        if (!walking) return;
        damps("SDK stop while walking", [&] { stopRequest(&out); }, out);
      }))
    return;
  // 3. Preparing (the folded pose under way), then L1+X: pressed once the
  // prepare controller has started, not after the robot reached the pose.
  if (!scenario("L1+X while preparing", [&] {
        const size_t mark = r.diagMark();
        ASSERT_TRUE(waitFor([&] { return request("stand", "prepare", mark, &out, false); }, 60)) << out << context();
        damps("L1+X while preparing", [&] { pressL1X(); }, "");
      }))
    return;
  // 4. Sitting down from walking, then the SDK "stop".
  if (!scenario("SDK stop while sitting", [&] {
        driveToWalk("sit");
        if (!walking) return;
        const size_t mark = r.diagMark();
        ASSERT_TRUE(waitFor([&] { return request("sit", "sit", mark, &out); }, 60)) << out << context();
        damps("SDK stop while sitting", [&] { stopRequest(&out); }, out);
      }))
    return;

  l.signal(SIGTERM);
  EXPECT_EQ(l.waitExit(60), 0) << l.log().substr(0, 4000);
  quor::shutdown();
}

}  // namespace
