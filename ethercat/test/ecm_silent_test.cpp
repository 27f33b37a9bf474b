// zelk_ecm against the simulated line when one joint board stops answering:
// its inputs are never published or diagnosed, the other board runs on, the
// silent board comes back; a line restart ends in a clean exit.
#include <math.h>
#include <signal.h>

#include <atomic>
#include <set>

#include "ethercat/test/ecm_harness.h"
#include "quor/testing/rerun.h"

namespace ecm_test {
namespace {

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new EnvSetup);

// Joint commands stay within +-0.4 rad; q = dir x drive q - offset + limit
// with zero offsets and limits, so every honest joint state is within that
// range (plus the simulated joints' lag). Bytes the master sent itself
// decode as tens of thousands of radians.
constexpr float kBound = 1.0f;

struct Commander {
  std::atomic<bool> on{false}, stop{false};
  std::atomic<int> sent{0};
  std::thread t;
  void start() {
    t = std::thread([this] {
      const auto t0 = Clock::now();
      while (!stop) {
        if (on) {
          const double s = std::chrono::duration<double>(Clock::now() - t0).count();
          const float a = float(0.3 * sin(2.0 * M_PI * 0.5 * s));
          env().cmd_pub->publish(Env::cmd({a, -a, a, a, -a, a}, 20.0f, 1.0f));
          ++sent;
        }
        std::this_thread::sleep_for(4ms);
      }
    });
  }
  ~Commander() {
    stop = true;
    if (t.joinable()) t.join();
  }
};

struct Line {
  ecat_veth::SimLine line;
  std::unique_ptr<Proc> m;
  std::string ifname;
  bool start(const std::string& ifn, int errorExit = 0) {
    ifname = ifn;
    EniOptions o;
    o.errorExitSwitch = errorExit;
    env().robot(o);
    std::ofstream(env().imptdata() / "joint_offset.yaml") << "joint_offset: [0.0, 0.0, 0.0, 0.0, 0.0, 0.0]\n";
    std::ofstream(env().imptdata() / "joint_limit.yaml") << "joint_limit: [0.0, 0.0, 0.0, 0.0, 0.0, 0.0]\n";
    std::string err;
    if (!line.start(kTwoBoards, ifn, &err)) {
      ADD_FAILURE() << err;
      return false;
    }
    m = env().master(ifn);
    if (!m->waitFor("motion sync done", 20s)) {
      ADD_FAILURE() << m->output();
      return false;
    }
    env().publishDiag("calibration", 0);
    if (!m->waitFor("Calibration success", 8s) && !m->waitFor("[Joint Controller Param Loading] Joint Limit", 1s)) {
      ADD_FAILURE() << m->output();
      return false;
    }
    return true;
  }
};

bool motorCode(int code) { return code >= 0xF001 && code <= 0xF0FF; }

// Slots 3..5 are slave 2's motors (motor_order 4..6).
bool sameSlave2(const JointState& a, const JointState& b) {
  for (size_t i = 3; i < 6; ++i)
    if (a.q[i] != b.q[i] || a.v[i] != b.v[i] || a.tau[i] != b.tau[i]) return false;
  return true;
}

struct Case {
  const char* name;
  std::chrono::milliseconds silence;
  bool commands;
  const char* how;  // control line that silences slave 2
};

// Runs one silence of slave 2 and checks what was published meanwhile.
void silenceOnce(Line& r, Commander& c, const Case& k) {
  SCOPED_TRACE(k.name);
  Env& e = env();
  c.on = k.commands;
  // Both boards' joints follow before the silence (under commands).
  if (k.commands) {
    e.state->clear();
    ASSERT_TRUE(waitUntil([&] { return e.state->size() > 200; }, 10s));
  }
  e.diag->clear();
  const size_t back = r.m->count("Slave 2 answers again");
  const size_t out0 = r.m->output().size();
  e.state->clear();
  ASSERT_EQ(r.line.control(k.how), "ok");
  const auto t0 = Clock::now();
  // The silence: slave 1's joints go on being published and following.
  std::this_thread::sleep_for(k.silence);
  // Taken before the slave is told to answer again: a state published after
  // that (a busy machine may publish several before this thread runs) is not
  // one of the silence.
  const auto during = e.state->take();
  ASSERT_EQ(r.line.control(std::string(k.how).find("flaky") == 0 ? "flaky off" : "silent off"), "ok");
  const double held = std::chrono::duration<double>(Clock::now() - t0).count();
  ASSERT_FALSE(during.empty()) << "no joint state during the silence (" << held << " s)";
  // Slave 2 answers again: an event line, then (under commands) its joints
  // follow the commands once more.
  const bool silent = std::string(k.how).find("silent") == 0;
  if (silent)
    EXPECT_TRUE(waitUntil([&] { return r.m->count("Slave 2 answers again") > back; }, 10s))
        << r.m->output().substr(out0);
  std::this_thread::sleep_for(100ms);
  const auto all = e.state->take();
  for (const auto& s : all) {
    ASSERT_EQ(s.q.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
      ASSERT_TRUE(std::isfinite(s.q[i]) && fabs(s.q[i]) <= kBound) << "slot " << i << " q = " << s.q[i];
      ASSERT_TRUE(std::isfinite(s.v[i]) && fabs(s.v[i]) <= 50.0f) << "slot " << i << " v = " << s.v[i];
    }
  }
  if (k.commands && std::string(k.how).find("silent") == 0 && during.size() > 20) {
    // Once silent, slave 2's joints keep one state (the last it sent) to
    // the end of the silence, while slave 1's go on changing.
    const JointState& last = during.back();
    size_t frozen = during.size();
    while (frozen > 0 && sameSlave2(during[frozen - 1], last)) --frozen;
    EXPECT_LT(frozen, during.size() / 2 + 10) << "slave 2's state changed during its silence";
    // Slave 1's joints move on with the commands (over a silence long
    // enough that a stalled command stream on a loaded machine cannot hide
    // it: the simulated joint settles on its last target within 10 ms).
    std::set<float> q0;
    for (size_t i = frozen; i < during.size(); ++i) q0.insert(during[i].q[0]);
    if (k.silence >= 500ms) EXPECT_GE(q0.size(), 2u) << "slave 1's joints stopped";
  }
  if (k.commands) {
    // Slave 2's joints follow again: q of slot 3 tracks slot 0 (same command).
    EXPECT_TRUE(waitUntil(
        [&] {
          auto s = e.state->take();
          if (s.size() < 2) return false;
          const auto& a = s[s.size() - 2];
          const auto& b = s.back();
          return fabs(b.q[3] - b.q[0]) < 0.05 && a.q[3] != b.q[3];
        },
        10s))
        << r.m->output().substr(out0);
  }
  // No motor fault, no ERROR from one silence; the silence itself is named.
  std::this_thread::sleep_for(50ms);
  for (const auto& d : e.diag->take()) {
    if (d.name != "ethercat") continue;
    EXPECT_FALSE(motorCode(d.code)) << "false motor fault 0x" << std::hex << d.code << " " << d.message;
    EXPECT_LT(d.level, 2) << "code 0x" << std::hex << d.code << " " << d.message;
  }
  if (k.silence >= 50ms && std::string(k.how).find("silent") == 0) {
    // Named once a second at most: a report held back goes out when the
    // slave's second is over.
    EXPECT_TRUE(waitUntil(
        [&] {
          const std::string o = r.m->output().substr(out0);
          return o.find("Slave 2 did not answer") != std::string::npos &&
                 o.find("WARN: slave = 2, 0xf106, EtherCAT node missing.") != std::string::npos;
        },
        5s))
        << r.m->output().substr(out0);
  }
  const std::string out = r.m->output().substr(out0);
  EXPECT_EQ(out.find("RobotDiagnosis: ERROR"), std::string::npos) << out;
  EXPECT_EQ(r.m->wait(0ms), -1) << "the master runs on";
  ::testing::Test::RecordProperty(std::string(k.name) + "_states_during", int(during.size()));
}

TEST(EcmSilent, OneBoardSilentUnderCommandsAndWithout) {
  ECAT_VETH_REQUIRE();
  Line r;
  ASSERT_TRUE(r.start("ecms0"));
  Commander c;
  c.start();
  const Case cases[] = {
      {"50ms_commands", 50ms, true, "silent 2"},     {"50ms_idle", 50ms, false, "silent 2"},
      {"500ms_commands", 500ms, true, "silent 2"},   {"500ms_idle", 500ms, false, "silent 2"},
      {"5s_commands", 5000ms, true, "silent 2"},     {"5s_idle", 5000ms, false, "silent 2"},
      {"every_other_frame", 1000ms, true, "flaky 2"},
  };
  // Only slave 2 is silenced; a report that slave 1 missed cycles too means
  // the starved machine stopped the whole simulated line, which the master
  // rightly reports: such a case is run again (three runs at most).
  for (const auto& k : cases) {
    size_t out0 = r.m->output().size();
    const bool ok = quortest::rerunIfSpoiled(
        k.name, 3, [&] { silenceOnce(r, c, k); },
        [&] {
          const std::string o = r.m->output().substr(out0);
          return o.find("Slave 1 did not answer") != std::string::npos ||
                 o.find("slave = 1, 0xf106") != std::string::npos;
        },
        [&] { out0 = r.m->output().size(); });
    if (!ok) break;
  }
  c.on = false;
  r.m->signal(SIGTERM);
  EXPECT_TRUE(exitedNormally(r.m->wait(8s)));
}

// The board loses power while silent and comes back in INIT: the master
// brings it back to OP and its joints follow again; nothing in between is
// published from bytes it did not send.
TEST(EcmSilent, BoardComesBackInInit) {
  ECAT_VETH_REQUIRE();
  Line r;
  ASSERT_TRUE(r.start("ecms1"));
  Commander c;
  c.start();
  c.on = true;
  Env& e = env();
  ASSERT_TRUE(waitUntil([&] { return e.state->size() > 200; }, 10s));
  const size_t mark = r.line.log().size();
  const size_t back = r.m->count("Slave 2 answers again");
  e.state->clear();
  e.diag->clear();
  ASSERT_EQ(r.line.control("silent 2"), "ok");
  ASSERT_TRUE(r.m->waitFor("Slave 2 did not answer", 5s));
  ASSERT_EQ(r.line.control("powercycle 2"), "ok");
  ASSERT_EQ(r.line.control("silent off"), "ok");
  ASSERT_TRUE(waitUntil([&] { return r.m->count("Slave 2 answers again") > back; }, 15s)) << r.m->output();
  // The simulator saw slave 2 walked from INIT back to OP.
  bool op = false;
  const auto log = r.line.log();
  for (size_t i = mark; i < log.size(); ++i)
    if (log[i].find("\"ev\":\"al\",\"slave\":2,") != std::string::npos)
      op = log[i].find("\"status\":8,") != std::string::npos;
  EXPECT_TRUE(op) << "slave 2 not back in OP";
  EXPECT_TRUE(waitUntil(
      [&] {
        auto s = e.state->take();
        return !s.empty() && fabs(s.back().q[3] - s.back().q[0]) < 0.05;
      },
      10s));
  for (const auto& s : e.state->take())
    for (size_t i = 0; i < 6; ++i) ASSERT_TRUE(std::isfinite(s.q[i]) && fabs(s.q[i]) <= kBound) << i << " " << s.q[i];
  for (const auto& d : e.diag->take())
    if (d.name == "ethercat") EXPECT_FALSE(motorCode(d.code)) << std::hex << d.code;
  c.on = false;
  r.m->signal(SIGTERM);
  EXPECT_TRUE(exitedNormally(r.m->wait(8s)));
}

// The line process is killed and started again (its interface goes and
// comes back): the master exits with its ERROR diagnostic, so the launcher
// restarts it, and logs no flood meanwhile.
TEST(EcmSilent, LineRestartEndsInACleanExit) {
  ECAT_VETH_REQUIRE();
  Line r;
  ASSERT_TRUE(r.start("ecms2", 1));
  Env& e = env();
  e.diag->clear();
  const size_t lines0 = r.m->count("\n");
  const auto t0 = Clock::now();
  ASSERT_EQ(kill(r.line.pid(), SIGKILL), 0);
  r.line.stop();
  std::string err;
  ASSERT_TRUE(r.line.start(kTwoBoards, "ecms2", &err)) << err;
  const int st = r.m->wait(20s);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ASSERT_TRUE(exitedNormally(st)) << r.m->output();
  EXPECT_TRUE(env().waitDiag("ethercat", 0xF105, 2, "EtherCAT cable disconnection.", 3s)) << r.m->output();
  EXPECT_NE(r.m->output().find("Exit status code = 0xf105"), std::string::npos);
  const size_t lines = r.m->count("\n") - lines0;
  RecordProperty("restart_exit_seconds", std::to_string(secs));
  // Every line of the run down to the exit, with a second's worth of
  // rate-limited reports at most: nothing like a line per cycle.
  EXPECT_LT(double(lines), 200.0 + 20.0 * secs) << r.m->output();
  std::cout << "line restart: exit after " << secs << " s, " << lines << " lines\n";
}

}  // namespace
}  // namespace ecm_test
