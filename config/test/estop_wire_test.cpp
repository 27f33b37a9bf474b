// The emergency stop judged by what reaches the motors: the whole simulated
// robot of a shipped launch file under the real launcher, the simulated board
// (bridge) or EtherCAT line (master) recording every change of what each
// motor is told (--gains: control word, gains, zero torque, with the time).
// The robot is driven to walking with the SDK client, then a program the stop
// used to pass through is frozen, killed or overruled:
//   - controller host SIGSTOPped, L1+X: every motor damped within 100 ms;
//   - behaviour app SIGSTOPped, L1+X, and again with the SDK "stop": the same;
//   - controller host SIGKILLed while walking: no motor is ever told kp 0 with
//     kd 0, the restarted host's joints are damped and the behaviour app (and
//     with it the SDK's status) goes to damping within 2 s;
//   - L1+X 50 ms after L1+Y (a controller switch under way): the same;
//   - an outside "emergency_stop" at level 2: damped; while held, SDK "stand"
//     is refused and the motors stay damped; released, L1+B prepares.
// Each stop ends with L1+B (the SDK "stand"): the robot prepares again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <controller_msgs/JointState.h>
#include <diagnostic_msgs/DiagnosticValue.h>
#include <sensor_msgs/Joy.h>

#include "quor/testing/launch_harness.h"
#include "quor/os/quor.h"
#include "quor/testing/proc.h"
#include "quor/testing/rerun.h"
#include "dorvex/testing/ws_client.h"

using namespace launch_test;
namespace fs = std::filesystem;
using quor::controller_msgs::JointState;
using quor::diagnostic_msgs::DiagnosticValue;

namespace {

const bool g_net_isolated = launch_test::isolateNetwork();

struct WireConfig {
  std::string name;
  std::string launch_file;  // under config/launch
  std::string imptdata;     // under config/
  std::string line_node;    // the simulated peer that records (--gains)
  bool master;              // the EtherCAT master back-end
};
void PrintTo(const WireConfig& c, std::ostream* os) { *os << c.launch_file; }

// What one motor was told from time t on (raw fields of the record).
struct Told {
  long long t_ns = 0;
  int motor = 0;
  int cw = 0, tau = 0, kp = 0, kd = 0;
  bool operating() const { return cw == 0x0800; }
  bool damped() const { return operating() && kp == 0 && kd > 0 && tau == 0; }
  bool limp() const { return operating() && kp == 0 && kd == 0; }  // neither stiff nor damped
};

// The recorder's file, read as it grows. Bridge lines: "t=.. slot=.. cw=..
// tau=.. kp=.. kd=.. mode=.."; master lines: {"ev":"gains","t":..,"slave":..,
// "motor":..,"cw":..,...}.
class Wire {
 public:
  explicit Wire(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  void poll() {
    std::lock_guard<std::mutex> g(mu_);
    const std::string text = readFile(path_);
    if (text.size() <= off_) return;
    std::string chunk = text.substr(off_);
    const size_t last = chunk.rfind('\n');
    if (last == std::string::npos) return;
    chunk.resize(last + 1);
    off_ += chunk.size();
    std::istringstream in(chunk);
    static const std::regex kv("\"?([a-z]+)\"?[=:](-?[0-9]+)");
    for (std::string line; std::getline(in, line);) {
      std::map<std::string, long long> f;
      for (std::sregex_iterator it(line.begin(), line.end(), kv), end; it != end; ++it)
        f[(*it)[1]] = std::stoll((*it)[2]);
      if (!f.count("t") || !f.count("cw") || !f.count("kp") || !f.count("kd") || !f.count("tau")) continue;
      Told r;
      r.t_ns = f["t"];
      r.motor = f.count("slot") ? int(f["slot"]) : int(f["slave"] * 100 + f["motor"]);
      r.cw = int(f["cw"]);
      r.tau = int(f["tau"]);
      r.kp = int(f["kp"]);
      r.kd = int(f["kd"]);
      recs_.push_back(r);
    }
  }
  size_t size() {
    poll();
    std::lock_guard<std::mutex> g(mu_);
    return recs_.size();
  }
  // The motors that walk: each is told a stiffness now. Kept as the set the
  // checks below look at.
  bool walking() {
    poll();
    std::lock_guard<std::mutex> g(mu_);
    std::map<int, Told> now = stateAt(recs_.size());
    std::set<int> stiff;
    for (const auto& m : now)
      if (m.second.operating() && m.second.kp > 0) stiff.insert(m.first);
    if (stiff.size() < 6) return false;
    motors_ = stiff;
    return true;
  }
  // Time (ns) from which every walking motor was damped, at or after t0; -1
  // when that has not happened yet.
  long long dampedFrom(long long t0_ns) {
    poll();
    std::lock_guard<std::mutex> g(mu_);
    std::map<int, Told> st;
    bool checked_t0 = false;
    for (const Told& r : recs_) {
      if (r.t_ns >= t0_ns && !checked_t0) {
        checked_t0 = true;
        if (allDamped(st)) return t0_ns;
      }
      st[r.motor] = r;
      if (r.t_ns >= t0_ns && allDamped(st)) return r.t_ns;
    }
    if (!checked_t0 && allDamped(st)) return t0_ns;
    return -1;
  }
  // The first record in [from, to] that is not damping, as text; empty when none.
  std::string undampedBetween(long long from_ns, long long to_ns) {
    poll();
    std::lock_guard<std::mutex> g(mu_);
    for (const Told& r : recs_)
      if (r.t_ns >= from_ns && r.t_ns <= to_ns && motors_.count(r.motor) && !r.damped()) return text(r);
    return "";
  }
  // The first record since `from` that leaves a motor limp.
  std::string limpSince(long long from_ns) {
    poll();
    std::lock_guard<std::mutex> g(mu_);
    for (const Told& r : recs_)
      if (r.t_ns >= from_ns && motors_.count(r.motor) && r.limp()) return text(r);
    return "";
  }
  // Every walking motor told a stiffness after `from` (the robot moves again).
  bool stiffSince(long long from_ns) {
    poll();
    std::lock_guard<std::mutex> g(mu_);
    std::set<int> stiff;
    for (const Told& r : recs_)
      if (r.t_ns >= from_ns && motors_.count(r.motor) && r.operating() && r.kp > 0) stiff.insert(r.motor);
    return !motors_.empty() && stiff.size() == motors_.size();
  }
  std::string tail() {
    poll();
    std::lock_guard<std::mutex> g(mu_);
    std::string out;
    for (size_t i = recs_.size() > 24 ? recs_.size() - 24 : 0; i < recs_.size(); ++i) out += text(recs_[i]) + "\n";
    return out;
  }

 private:
  std::map<int, Told> stateAt(size_t n) const {
    std::map<int, Told> st;
    for (size_t i = 0; i < n; ++i) st[recs_[i].motor] = recs_[i];
    return st;
  }
  bool allDamped(const std::map<int, Told>& st) const {
    if (motors_.empty()) return false;
    for (int m : motors_) {
      const auto it = st.find(m);
      if (it == st.end() || !it->second.damped()) return false;
    }
    return true;
  }
  static std::string text(const Told& r) {
    char b[160];
    std::snprintf(b, sizeof b, "t=%lld motor=%d cw=0x%x tau=%d kp=%d kd=%d", r.t_ns, r.motor, r.cw, r.tau, r.kp, r.kd);
    return b;
  }

  std::string path_;
  std::mutex mu_;
  size_t off_ = 0;
  std::vector<Told> recs_;
  std::set<int> motors_;
};

long long nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Waits until `pred` holds; the bound is widened by the test factor.
bool waitFor(const std::function<bool()>& pred, double seconds) {
  return quortest::waitUntil(pred, seconds, std::chrono::milliseconds(10));
}

// The launch file with the recorder switched on in the line's simulator.
std::string withRecorder(std::string yaml, const std::string& node, const std::string& file) {
  const size_t at = yaml.find("\n  " + node + ":\n");
  if (at == std::string::npos) return "";
  const size_t argv = yaml.find("    argv: ", at);
  if (argv == std::string::npos) return "";
  yaml.insert(yaml.find('\n', argv), " --gains " + file);
  return yaml;
}

class EstopWire : public testing::TestWithParam<WireConfig> {};

TEST_P(EstopWire, StopReachesTheMotorsWhateverElseIsFrozenDeadOrOverruled) {
  if (!tmpIsolated() || !g_net_isolated) GTEST_SKIP() << "needs private mount and network namespaces (root)";
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const WireConfig& cfg = GetParam();
  const std::string src = std::getenv("QUOR_SOURCE_DIR");
  const std::string build = std::getenv("QUOR_BUILD_DIR");
  const SimFolders f = makeSimFolders(cfg.imptdata);
  std::smatch m;
  const std::string snText = readFile(f.imptdata + "/sn.yaml");
  ASSERT_TRUE(std::regex_search(snText, m, std::regex("sn: *([A-Za-z0-9_-]+)")));
  const std::string sn = m[1];
  if (!cfg.master) {
    // Stored joint offsets, as a finished calibration leaves them.
    writeFile(f.imptdata + "/ctrl_KEST1.yaml",
              "PF_KEST1:\n  joint_offset: [0, 0, 0, 0, 0, 0]\n  joint_limit: [0, 0, 0, 0, 0, 0]\n"
              "  joint_offset_compensation: [0, 0, 0, 0, 0, 0]\n");
  } else {
    fs::create_directories(f.imptdata + "/ethercat");
    writeFile(f.imptdata + "/ethercat/ethercat_" + sn + ".yaml",
              std::regex_replace(readFile(src + "/ecat_relay/config/ethercat_PF_SORL_xxx.yaml"),
                                 std::regex("device_name:[^\n]*"), "device_name: \"\""));
  }
  ASSERT_EQ(chdir(f.work.c_str()), 0);
  Wire wire(f.work + "/told.log");
  const std::string yaml = withRecorder(readFile(src + "/config/launch/" + cfg.launch_file), cfg.line_node, wire.path());
  ASSERT_FALSE(yaml.empty()) << "no argv line of " << cfg.line_node;
  // The simulated EtherCAT line is disabled in sim.yaml only; here it runs.
  Launcher l(yaml, f.env(), f.work);
  ASSERT_TRUE(l.start());

  setenv("QUOR_RUNTIME_DIR", f.runtime.c_str(), 1);
  setenv("QUOR_IMPTDATA", f.imptdata.c_str(), 1);
  ASSERT_TRUE(quor::init("estop_wire_test", [] {}, 0, "127.0.0.1", true));
  std::mutex mu;
  long long states = 0;
  std::vector<DiagnosticValue> diags;
  quor::Subscriber<JointState> ss("RobotStatePointFoot", [&](const std::shared_ptr<const JointState>&) {
    std::lock_guard<std::mutex> g(mu);
    ++states;
  });
  quor::Subscriber<DiagnosticValue> ds("/diagnostics_value", [&](const std::shared_ptr<const DiagnosticValue>& d) {
    std::lock_guard<std::mutex> g(mu);
    diags.push_back(*d);
  });
  quor::nh()->subscribe(ss, false, false, -1);
  quor::nh()->subscribe(ds, false, true, -1);
  // The operator's gamepad and the outside stop's publisher.
  quor::Publisher joy("/joystick", quor::sensor_msgs::Joy()), diagPub("/diagnostics_value", DiagnosticValue());
  quor::nh()->advertise(joy, false, 50);
  quor::nh()->advertise(diagPub, false, 50);
  const std::string appLog = f.work + "/log/quor_apps.log";
  auto context = [&] {
    return "\n--- apps ---\n" +
           logExcerpt(appLog, "emergency|vantor|kest|ontroller|ethercat|ecm|relay",
                      "robot_cfg|did not answer|DC out of sync|PDO frameidx", 20000) +
           "\n--- told ---\n" + wire.tail();
  };
  auto diagMark = [&] {
    std::lock_guard<std::mutex> g(mu);
    return diags.size();
  };
  // The controller `name` reported `code` (0 started, 1 goal reached) since `from`.
  auto reported = [&](const std::string& name, size_t from, int code) {
    std::lock_guard<std::mutex> g(mu);
    for (size_t i = from; i < diags.size(); ++i)
      if (diags[i].name == "controller" && diags[i].header.frame_id == name && diags[i].level == 0 &&
          diags[i].code == code)
        return true;
    return false;
  };
  auto pidOf = [&](const std::string& program) {
    for (const auto& c : childrenOf(l.pid()))
      if (c.second == program) return c.first;
    return pid_t(-1);
  };

  ASSERT_TRUE(waitFor(
      [&] {
        std::lock_guard<std::mutex> g(mu);
        return states > 100;
      },
      60))
      << context() << "\n--- launcher ---\n" << l.log();
  {
    // The joints follow once a "calibration" diagnostic with code 0 came
    // (which a finished calibration sends; the robot data holds the offsets).
    ASSERT_TRUE(waitFor(
        [&] {
          DiagnosticValue d;
          d.name = "calibration";
          d.message = "OK";
          diagPub.publish(d);
          return readFile(appLog).find("Calibration success") != std::string::npos ||
                 l.out().find("calibration done") != std::string::npos;
        },
        20))
        << context();
  }

  auto sdk = [&](const std::string& args, std::string* out) {
    std::string err;
    const int wait_s = static_cast<int>(20 * timeScale());
    const int rc = runCommand(build + "/bin/sdk_client --port 5000 --accid " + sn + " --wait " +
                                  std::to_string(wait_s) + " " + args,
                              out, &err, wait_s + 15);
    *out += err;
    return rc;
  };
  auto press = [&](std::vector<int> buttons) {
    quor::sensor_msgs::Joy j;
    j.axes.assign(4, 0.0f);
    j.buttons.assign(18, 0);
    for (int b : buttons) j.buttons[size_t(b)] = 1;
    joy.publish(j);
    usleep(50000);
    j.buttons.assign(18, 0);
    joy.publish(j);
  };
  auto outside = [&](int level) {
    DiagnosticValue d;
    d.name = "emergency_stop";
    d.level = int8_t(level);
    d.message = level ? "pressed" : "released";
    diagPub.publish(d);
  };
  const int kL1 = 4, kX = 2, kB = 1, kY = 3;

  // Asks for a motion until the controller it leads to has started.
  auto request = [&](const char* motion, const char* controller, std::string* out) {
    const size_t mark = diagMark();
    const int rc = sdk(motion, out);
    return waitFor([&] { return reported(controller, mark, 0); }, rc == 0 ? 5 : 0.5);
  };
  // Each step that fails ends its scenario (false).
  bool prepared = false;  // the robot holds the prepare pose
  auto driveToWalk = [&] {
    std::string out;
    size_t mark = diagMark();
    if (!prepared && !waitFor([&] { return request("stand", "prepare", &out); }, 60)) {
      ADD_FAILURE() << "prepare did not start: " << out << context();
      return false;
    }
    if (!prepared && !waitFor([&] { return reported("prepare", mark, 1); }, 30)) {
      ADD_FAILURE() << "the joints did not reach the prepare pose" << context();
      return false;
    }
    prepared = false;
    if (!waitFor([&] { return request("walk", "walk", &out); }, 60)) {
      ADD_FAILURE() << "walk did not start: " << out << context();
      return false;
    }
    if (!waitFor([&] { return wire.walking(); }, 10)) {
      ADD_FAILURE() << "the motors are not walking" << context();
      return false;
    }
    return true;
  };
  const double bound = quortest::promiseBound(0.1);  // the promise: 100 ms
  const double hold = 0.5;                          // the stop must still hold then
  // Every walking motor damped within the bound of t0, and still so `hold`
  // seconds later.
  auto dampedInTime = [&](const char* what, long long t0) {
    if (!waitFor([&] { return wire.dampedFrom(t0) >= 0; }, 5)) {
      ADD_FAILURE() << what << ": not damped" << context();
      return false;
    }
    const long long at = wire.dampedFrom(t0);
    const double took = double(at - t0) / 1e9;
    std::printf("%s: every motor damped after %.1f ms (bound %.0f ms)\n", what, took * 1e3, bound * 1e3);
    quortest::logFigure(std::string(what) + ": damped after", took * 1e3, "ms");
    EXPECT_LE(took, bound) << what;
    usleep(useconds_t(hold * 1e6));
    EXPECT_EQ(wire.undampedBetween(at, at + (long long)(hold * 1e9)), "") << what << ": the stop did not hold"
                                                                           << context();
    return true;
  };
  // After a stop, the operator's L1+B (the SDK "stand"): the robot prepares.
  // A thawed behaviour app may still have been walking when the first L1+B
  // came: the back-end then refuses to end the stop (the controllers were not
  // in damping yet) and says so, and the operator presses again.
  auto preparesAgain = [&](const char* what) {
    std::string out;
    const size_t mark = diagMark();
    const long long t = nowNs();
    EXPECT_TRUE(waitFor([&] { return request("stand", "prepare", &out); }, 30)) << what << out << context();
    bool stiff = waitFor([&] { return wire.stiffSince(t); }, 10);
    for (int press = 0; press < 2 && !stiff; ++press) {
      const long long again = nowNs();
      sdk("stand", &out);
      stiff = waitFor([&] { return wire.stiffSince(again); }, 10);
    }
    EXPECT_TRUE(stiff) << what << ": the motors stay damped" << context();
    prepared = stiff && waitFor([&] { return reported("prepare", mark, 1); }, 30);
  };
  // The simulated line may drop out on a starved machine (the back-end then
  // reports it and the robot damps by itself): such a run says nothing of the
  // stop and is run again.
  auto lineDropped = [&](size_t mark) {
    std::lock_guard<std::mutex> g(mu);
    for (size_t i = mark; i < diags.size(); ++i)
      if (diags[i].name == "ethercat" && diags[i].level == 2) return true;
    return false;
  };
  auto scenario = [&](const char* what, const std::function<void()>& body) {
    SCOPED_TRACE(what);
    size_t mark = diagMark();
    return quortest::rerunIfSpoiled(what, 3, body, [&] { return lineDropped(mark); }, [&] {
      // Start over from damping, with the line back.
      press({kL1, kX});
      sleep(1);
      prepared = false;
      mark = diagMark();
    });
  };
  // Freezes `program`, runs the stop, damped in time; thaws it again.
  auto frozen = [&](const char* what, const char* program, const std::function<void()>& stop) {
    if (!driveToWalk()) return;
    const pid_t pid = pidOf(program);
    ASSERT_GT(pid, 0) << program << " not running";
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    const long long t0 = nowNs();
    stop();
    const bool damped = dampedInTime(what, t0);
    kill(pid, SIGCONT);
    if (damped) preparesAgain(what);
  };

  if (!scenario("controller host frozen, L1+X",
                [&] { frozen("controller host frozen, L1+X", "controllerhost", [&] { press({kL1, kX}); }); }))
    return;
  if (!scenario("behaviour app frozen, L1+X",
                [&] { frozen("behaviour app frozen, L1+X", "vantor", [&] { press({kL1, kX}); }); }))
    return;
  // The SDK "stop" from a connection that is open already, so that the time
  // measured is the robot's, not a client's start-up.
  dorvex_test::WsClient ws;
  ASSERT_TRUE(waitFor([&] { return ws.connect(5000); }, 20)) << "the SDK server takes no connection";
  if (!scenario("behaviour app frozen, SDK stop", [&] {
        frozen("behaviour app frozen, SDK stop", "vantor", [&] {
          EXPECT_TRUE(ws.send("{\"accid\":\"" + sn +
                              "\",\"title\":\"request_emgy_stop\",\"guid\":\"stop-1\",\"timestamp\":"
                              "1700000000000,\"data\":{}}"));
        });
        ws.drain(0.0);  // replies and notifications are read off
      }))
    return;

  // A stop during a controller switch: L1+X as soon as the stand the L1+Y
  // (stand) asked for from the prepare pose has started, while it moves the
  // joints. On a loaded machine a fixed 50 ms may fall before the behaviour
  // app even read the L1+Y; the start report is the switch's own mark.
  if (!scenario("L1+X during a switch", [&] {
        if (!prepared) preparesAgain("before the switch");
        ASSERT_TRUE(prepared) << context();
        const size_t mark = diagMark();
        // Pressed again while no stand starts: the behaviour app may still
        // be taking in the prepare pose's report, and ignores L1+Y until then.
        bool started = false;
        for (int i = 0; i < 3 && !started; ++i) {
          press({kL1, kY});
          started = waitFor([&] { return reported("stand", mark, 0); }, 4);
        }
        prepared = false;
        ASSERT_TRUE(started) << "the stand never started" << context();
        const long long t0 = nowNs();
        press({kL1, kX});
        EXPECT_FALSE(reported("stand", mark, 1)) << "the stand had ended before the stop: no switch was under way"
                                                 << context();
        const bool damped = dampedInTime("L1+X during a switch", t0);
        if (damped) preparesAgain("after the switch");
      }))
    return;

  if (!scenario("controller host killed while walking", [&] {
        if (!driveToWalk()) return;
        const pid_t pid = pidOf("controllerhost");
        ASSERT_GT(pid, 0);
        const size_t mark = diagMark();
        const long long t0 = nowNs();
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        // The launcher starts it again; its joints are damped, the behaviour
        // app follows (its damping controller reports, which is what the SDK
        // shows) within 2 s of the new start.
        ASSERT_TRUE(waitFor([&] { return pidOf("controllerhost") > 0 && pidOf("controllerhost") != pid; }, 15))
            << l.log();
        const long long restarted = nowNs();
        ASSERT_TRUE(waitFor([&] { return wire.dampedFrom(t0) >= 0; }, 10)) << "not damped after the restart"
                                                                           << context();
        ASSERT_TRUE(waitFor([&] { return reported("damping", mark, 0); }, quortest::promiseBound(2.0) / timeScale()))
            << "the behaviour app did not follow the restart into damping" << context();
        const double took = double(nowNs() - restarted) / 1e9;
        quortest::logFigure("host restart: behaviour app in damping after", took * 1e3, "ms");
        usleep(500000);
        EXPECT_EQ(wire.limpSince(t0), "") << "a motor was told kp 0 with kd 0" << context();
        preparesAgain("after the host restart");
      }))
    return;

  if (!scenario("outside emergency stop held", [&] {
        if (!driveToWalk()) return;
        const long long t0 = nowNs();
        outside(2);
        if (!dampedInTime("outside emergency stop", t0)) return;
        // Held: the SDK "stand" is refused and nothing moves.
        std::string out;
        const long long asked = nowNs();
        const int rc = sdk("--wait 3 stand", &out);
        EXPECT_NE(rc, 0) << "SDK stand accepted while the outside stop is held: " << out;
        // L1+B too: the behaviour app logs its refusal; the motors are read up
        // to that moment, however late a loaded machine brings it.
        auto refusals = [&] {
          const std::string log = readFile(appLog);
          size_t n = 0;
          for (size_t p = 0; (p = log.find("the outside emergency stop is held", p)) != std::string::npos; ++p) ++n;
          return n;
        };
        const size_t before = refusals();
        press({kL1, kB});
        EXPECT_TRUE(waitFor([&] { return refusals() > before; }, 5)) << "L1+B not refused" << context();
        EXPECT_EQ(wire.undampedBetween(asked, nowNs()), "") << "a motor moved while the outside stop is held"
                                                            << context();
        // Released: the stop stays until the operator's L1+B, which prepares.
        outside(0);
        usleep(300000);
        EXPECT_EQ(wire.undampedBetween(asked, nowNs()), "") << "the release alone moved a motor" << context();
        const size_t mark = diagMark();
        const long long t = nowNs();
        press({kL1, kB});
        ASSERT_TRUE(waitFor([&] { return reported("prepare", mark, 0); }, 10)) << context();
        ASSERT_TRUE(waitFor([&] { return wire.stiffSince(t); }, 10)) << "L1+B did not prepare" << context();
        prepared = waitFor([&] { return reported("prepare", mark, 1); }, 30);
      }))
    return;

  quor::shutdown();
  l.signal(SIGTERM);
  EXPECT_EQ(l.waitExit(60), 0) << l.log().substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(ShippedLaunchFiles, EstopWire,
                         testing::Values(WireConfig{"bridge", "sim.yaml", "imptdata", "master_board_sim", false},
                                         WireConfig{"master", "sim_ecm.yaml", "imptdata-ecm", "ecat_bus_sim", true}),
                         [](const testing::TestParamInfo<WireConfig>& i) { return i.param.name; });

}  // namespace
