// The launcher's control socket, driven by an independent Python client
// written from the record layout and by quornode.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "quor/testing/launch_harness.h"
#include "quor/testing/launch_yaml.h"

using namespace launch_test;

namespace {

enum { START = 0, STOP = 1, RESTART = 2, STATUS = 3, DISABLE = 4, ENABLE = 5 };

struct Reply {
  bool ok = false;
  int result = -1, reserved = -1, pid = -1, state = -1;
  long long start = -1;
};

std::string clientScript() {
  return std::string(std::getenv("QUOR_SOURCE_DIR")) + "/quor/tools/quornode/test/control_client.py";
}

Reply parseReply(const std::string& out) {
  Reply r;
  std::istringstream in(out);
  std::string word;
  in >> word;
  if (word == "reply") {
    in >> r.result >> r.reserved >> r.pid >> r.state >> r.start;
    r.ok = true;
  }
  return r;
}

Reply py(int cmd, const std::string& name) {
  std::string out;
  runCommand("/usr/bin/python3 " + clientScript() + " " + std::to_string(cmd) + " '" + name + "'", &out,
             nullptr);
  return parseReply(out);
}

Reply pyRaw(const std::string& hex) {
  std::string out;
  runCommand("/usr/bin/python3 " + clientScript() + " --raw " + hex, &out, nullptr);
  return parseReply(out);
}

// Runs quornode; returns its standard error, status in *rc.
std::string quornode(const std::string& args, int* rc = nullptr) {
  std::string out, err;
  int status = runCommand(binDir() + "/quornode " + args, &out, &err);
  if (rc) *rc = status;
  return err;
}

class Control : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmpIsolated()) GTEST_SKIP() << "needs a private mount namespace (root)";
  }
  std::unique_ptr<Launcher> launch(const std::string& nodes,
                                   const std::map<std::string, std::string>& env = {}) {
    auto l = std::make_unique<Launcher>("quornode:\n" + nodes, env);
    EXPECT_TRUE(l->start());
    EXPECT_TRUE(l->waitLog("Created socket", 5)) << l->log();
    return l;
  }
};

TEST_F(Control, PythonClientDrivesEveryCommand) {
  auto l = launch(fixtureNode("imu") + fixtureNode("off", "", "    autostart: false\n"));
  ASSERT_TRUE(l->waitEvents("start", 1, 5));
  int first_pid = l->events()[0].pid;

  Reply r = py(STATUS, "imu");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.reserved, 0);
  EXPECT_EQ(r.pid, first_pid);
  EXPECT_EQ(r.state, 1);
  EXPECT_NEAR(r.start, time(nullptr), 5);

  r = py(STATUS, "ghost");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.pid, 0);
  EXPECT_EQ(r.start, 0);

  // Stop twice: both succeed, the program got SIGTERM once.
  r = py(STOP, "imu");
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.pid, 0);
  EXPECT_EQ(py(STOP, "imu").result, 0);
  EXPECT_EQ(countOf(l->events(), "term", "imu"), 1u);
  EXPECT_EQ(py(STATUS, "imu").state, 0);
  EXPECT_TRUE(l->waitLog("Node 'imu' stoped", 5));

  EXPECT_EQ(py(START, "imu").result, 0);
  r = py(STATUS, "imu");
  EXPECT_EQ(r.state, 1);
  int second = r.pid;
  EXPECT_NE(second, first_pid);

  EXPECT_EQ(py(RESTART, "imu").result, 0);
  r = py(STATUS, "imu");
  EXPECT_EQ(r.state, 1);
  EXPECT_NE(r.pid, second);

  // Disabled: start fails and the state stays disabled even after enable.
  EXPECT_EQ(py(DISABLE, "imu").result, 0);
  EXPECT_EQ(py(STATUS, "imu").state, 3);
  EXPECT_EQ(py(START, "imu").result, 2);
  EXPECT_EQ(py(RESTART, "imu").result, 2);
  EXPECT_EQ(py(ENABLE, "imu").result, 0);
  EXPECT_EQ(py(STATUS, "imu").state, 3);
  EXPECT_EQ(py(START, "imu").result, 0);
  EXPECT_EQ(py(STATUS, "imu").state, 1);

  // Not autostarted at start-up, but armed: the first control start runs it.
  EXPECT_EQ(py(STATUS, "off").state, 0);
  EXPECT_EQ(py(START, "off").result, 0);
  EXPECT_EQ(py(STATUS, "off").state, 1);

  for (int cmd : {START, STOP, RESTART, DISABLE, ENABLE}) EXPECT_EQ(py(cmd, "ghost").result, 1) << cmd;
}

TEST_F(Control, MalformedRequestsGetNoReplyAndLauncherGoesOn) {
  auto l = launch(fixtureNode("imu"));
  // Unknown command codes, negative included.
  for (const char* code : {"06000000", "ffffffff"}) {
    std::string hex = std::string(code) + std::string(256, '0');
    EXPECT_FALSE(pyRaw(hex).ok) << code;
  }
  EXPECT_TRUE(l->waitLog("unknow cmd: -1", 5));
  // A short request.
  EXPECT_FALSE(pyRaw("03000000696d7500").ok);
  EXPECT_TRUE(l->waitLog("received: 8 expected: 132", 5)) << l->log();
  // A name field without a terminating NUL is read within its 128 bytes.
  std::string hex = "03000000";
  for (int i = 0; i < 128; ++i) hex += "61";
  Reply r = pyRaw(hex);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(py(STATUS, "imu").state, 1);
}

TEST_F(Control, SilentClientDoesNotBlockTheLauncher) {
  auto l = launch(fixtureNode("imu"));
  std::string out;
  long long t0 = monotonicMs();
  // Holds its connection open for 4 s without sending.
  std::string cmd = "/usr/bin/python3 " + clientScript() + " --silent 4 & sleep 0.3; " + binDir() +
                    "/quornode status imu; wait";
  std::string err;
  runCommand(cmd, &out, &err);
  EXPECT_NE(err.find("Control result: 'Success'"), std::string::npos) << err;
  EXPECT_LT(monotonicMs() - t0, 4000 + 3000 * timeScale());
  EXPECT_TRUE(l->waitLog("received: -1 expected: 132 errno: 11", 2)) << l->log();
}

TEST_F(Control, QuornodeCommandsAndTexts) {
  auto l = launch(fixtureNode("imu"));
  ASSERT_TRUE(l->waitEvents("start", 1, 5));
  int rc = -1;
  std::string err = quornode("status imu", &rc);
  EXPECT_EQ(rc, 0);
  std::ostringstream expect;
  expect << "Control result: 'Success'\n\nNode( imu ) status:\n\t pid: " << l->events()[0].pid
         << "\n\t state: running\n\t start_time: ";
  EXPECT_EQ(err.find(expect.str()), 0u) << err;
  EXPECT_EQ(err.substr(err.size() - 2), "\n\n");

  EXPECT_EQ(quornode("status ghost"), "Control result: 'Unknow Node Name'\n\n\n");
  EXPECT_EQ(quornode("disable imu"), "Control result: 'Success'\n\n\n");
  EXPECT_EQ(quornode("stop imu"), "Control result: 'Success'\n\n\n");
  EXPECT_EQ(quornode("start imu"), "Control result: 'Control Failed'\n\n\n");
  EXPECT_NE(quornode("status imu").find("\t state: disabled\n"), std::string::npos);
  EXPECT_EQ(quornode("enable imu"), "Control result: 'Success'\n\n\n");
  EXPECT_NE(quornode("status imu").find("\t state: disabled\n"), std::string::npos);
  EXPECT_EQ(quornode("start imu"), "Control result: 'Success'\n\n\n");
  EXPECT_NE(quornode("status imu").find("\t state: running\n"), std::string::npos);
  EXPECT_EQ(quornode("restart imu"), "Control result: 'Success'\n\n\n");

  // 127 characters are sent; 128 are refused with status 255.
  EXPECT_EQ(quornode("status " + std::string(127, 'n'), &rc), "Control result: 'Unknow Node Name'\n\n\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(quornode("status " + std::string(128, 'n'), &rc), "Error: Parameter length is too long.\n\n");
  EXPECT_EQ(rc, 255);
}

TEST_F(Control, QuornodeHelpAndNoLauncher) {
  std::string help = std::string("Usage: ") + binDir() + "/quornode [COMMAND] [OPTIONS] [NAME]\n\n" +
                     "COMMAND:\n* list:     Display node list\n";
  int rc = -1;
  for (const char* args : {"", "start", "a b c", "lst"}) {
    std::string err = quornode(args, &rc);
    EXPECT_EQ(err.find(help), 0u) << args << err;
    EXPECT_NE(err.find("* status:   Print quorlaunch's node status, [NAME] - node name\n"), std::string::npos);
    EXPECT_EQ(rc, 0);
  }
  std::string err = quornode("jump imu", &rc);
  EXPECT_EQ(err.find("Unknow control cmd: jump\nUsage: "), 0u) << err;
  EXPECT_EQ(quornode("status imu", &rc), "Connect quorlaunch failed.\n");
  EXPECT_EQ(rc, 0);
}

TEST_F(Control, StopByRequestRestartsRequiredNodes) {
  auto l = launch(fixtureNode("a", "", "    required: [b]\n") + fixtureNode("b"));
  ASSERT_TRUE(l->waitEvents("start", 2, 5));
  EXPECT_EQ(quornode("stop a"), "Control result: 'Success'\n\n\n");
  ASSERT_TRUE(l->waitEvents("start", 3, 5));
  auto ev = l->events();
  EXPECT_EQ(countOf(ev, "term", "a"), 1u);
  EXPECT_EQ(countOf(ev, "term", "b"), 1u);
  EXPECT_EQ(countOf(ev, "start", "b"), 2u);
  EXPECT_EQ(countOf(ev, "start", "a"), 1u);
}

TEST_F(Control, ControlDirectoryMustBeOwnRealDirectory) {
  runCommand("rm -rf /tmp/quorlaunch", nullptr, nullptr);
  ASSERT_EQ(mkdir("/tmp/elsewhere", 0777), 0);
  ASSERT_EQ(symlink("/tmp/elsewhere", "/tmp/quorlaunch"), 0);
  Launcher l("quornode:\n" + fixtureNode("imu"));
  ASSERT_TRUE(l.start());
  ASSERT_TRUE(l.waitEvents("start", 1, 5));
  EXPECT_TRUE(l.waitLog("is not a directory of user", 2)) << l.log();
  struct stat st;
  EXPECT_NE(stat("/tmp/elsewhere/quorlaunch.sock", &st), 0);
  unlink("/tmp/quorlaunch");
  rmdir("/tmp/elsewhere");
}

TEST_F(Control, ControlDirectoryAndSocketModes) {
  auto l = launch(fixtureNode("imu"), {{"QUOR_LAUNCH_SOCKET_MODE", "0600"}});
  struct stat st;
  ASSERT_EQ(lstat("/tmp/quorlaunch", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(lstat("/tmp/quorlaunch/quorlaunch.sock", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Another user cannot reach the socket at all.
  std::string out, err;
  runCommand("setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 " + clientScript() +
                 " 3 imu",
             &out, &err);
  EXPECT_EQ(out.find("reply"), std::string::npos) << out << err;
  EXPECT_EQ(py(STATUS, "imu").result, 0);
}

TEST_F(Control, ListShowsTheRunningNodes) {
  std::string runtime = makeTempDir();
  auto l = launch("  quorclock:\n    path: " + binDir() + "/quorclock\n    argv: --rate 10\n"
                  "  console:\n    path: " + binDir() + "/quorconsole\n    argv: -f 0 " + runtime + "/log\n",
                  {{"QUOR_RUNTIME_DIR", runtime}});
  std::string out, err;
  EXPECT_EQ(runCommand("QUOR_RUNTIME_DIR=" + runtime + " " + binDir() + "/quornode list", &out, &err, 20), 0);
  EXPECT_EQ(out.find("\nWait a moment...\n\n"), 0u) << out;
  EXPECT_NE(out.find("quorclock"), std::string::npos) << out;
  EXPECT_NE(out.find("quorconsole"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 1), "\n");
  // Then the names that the control commands take, with their state.
  const size_t own = out.find("quorlaunch nodes (the NAME of start, stop, restart, status, disable, enable):\n");
  ASSERT_NE(own, std::string::npos) << out;
  const int clock_pid = py(STATUS, "quorclock").pid;
  const int console_pid = py(STATUS, "console").pid;
  ASSERT_GT(clock_pid, 0);
  ASSERT_GT(console_pid, 0);
  const std::string names = out.substr(own);
  for (const auto& line : {"\n  quorclock                running    pid " + std::to_string(clock_pid) + "\n",
                           "\n  console                  running    pid " + std::to_string(console_pid) + "\n"})
    EXPECT_NE(names.find(line), std::string::npos) << line << out;
  EXPECT_LT(names.find("quorclock"), names.find("console")) << "launch-file order";
  // The graph name of a node is not what the control commands take.
  EXPECT_EQ(py(STATUS, "quorconsole").result, 1);
}

}  // namespace
