// End to end: the real dorvex process and websocket clients as its peers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>
#include <thread>

#include <diagnostic_msgs/DiagnosticValue.h>
#include <quor_msgs/Log.h>

#include "dorvex_proc.h"
#include "quor/testing/proc.h"
#include "quor/testing/sanitizer.h"
#include "dorvex/testing/harness.h"
#include "quor/os/quor.h"
#include "quor/testing/collector.h"
#include "robotkit/diagnostics.h"
#include "dorvex/testing/ws_client.h"

using namespace dorvex_test;
using json = nlohmann::ordered_json;

namespace {

// Time limits stretch in the sanitizer builds, whose programs run several
// times slower; the normal build checks the real figures (widened on a
// machine with few cores, see QUOR_TEST_TIME_SCALE).
#if defined(QUOR_TEST_TSAN)
const double kSlow = 4.0 * quortest::machineTimeScale();
#elif defined(QUOR_TEST_ASAN)
const double kSlow = 2.0 * quortest::machineTimeScale();
#else
const double kSlow = 1.0 * quortest::machineTimeScale();
#endif

// Waits until at least `n` processes match (a loaded machine starts them
// late); their pids, or none when they did not all come.
std::vector<int> waitProcesses(const std::string& needle, size_t n, double seconds, bool own = false) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    std::vector<int> pids = own ? processesRunning(needle) : processesMatching(needle);
    if (pids.size() >= n) return pids;
    if (std::chrono::steady_clock::now() > end) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::unique_ptr<quortest::Collector<quor::quor_msgs::Log>> g_logs;

// The test program is a node too: it publishes diagnostics and watches "/quorout".
class NodeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!skipReason().empty()) return;
    Env env;  // sets QUOR_RUNTIME_DIR for this process
    quor::init("dorvex_ws_test", {}, 0, "127.0.0.1", true);
    g_logs.reset(new quortest::Collector<quor::quor_msgs::Log>("/quorout"));
  }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new NodeEnvironment);

std::string envelope(const std::string& title, const json& data, const std::string& guid = "guid-1",
                     double ts = 1700000000123.75) {
  json j;
  j["accid"] = "";
  j["title"] = title;
  j["guid"] = guid;
  j["timestamp"] = ts;
  j["data"] = data;
  return j.dump();
}

json parse(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  return j;
}

// One API connection with its session id.
struct Api {
  WsClient ws;
  int sid = -1;
  bool open() {
    if (!ws.connect(10000)) return false;
    const json r = request("request_sid", json::object());
    if (!r.is_object() || r["title"] != "response_sid") return false;
    sid = r["data"]["sid"].get<int>();
    return true;
  }
  json request(const std::string& title, const json& data, const std::string& guid = "guid-1") {
    if (!ws.send(envelope(title, data, guid))) return json();
    std::string reply;
    if (!ws.next(reply, 5 * kSlow)) return json();
    return parse(reply);
  }
  bool run(const std::string& cmd) {
    const json r = request("request_operation", {{"sid", sid}, {"cmd", cmd}});
    return r.is_object() && r["data"]["result"] == "success";
  }
};

// A console binding has no reply: it has taken effect once the output of a
// command run through `api` reaches `ws`. Runs numbered echo probes until one
// arrives; what came before the probes' lines is left in `*other`.
bool confirmBound(WsClient& ws, Api& api, std::string* other = nullptr) {
  const long long end = nowMs() + static_cast<long long>(10000 * kSlow);
  for (int i = 1; nowMs() < end; ++i) {
    const std::string mark = "bound-" + std::to_string(i);
    if (!api.run("echo " + mark)) return false;
    std::string got = ws.until(mark + "\n", 0.5 * kSlow);
    const size_t at = got.find(mark + "\n");
    if (at == std::string::npos) continue;
    if (other) {
      got.erase(at);
      for (int j = 1; j < i; ++j) {  // a late probe of an earlier round
        const std::string late = "bound-" + std::to_string(j) + "\n";
        for (size_t k; (k = got.find(late)) != std::string::npos;) got.erase(k, late.size());
      }
      *other = got;
    }
    return true;
  }
  return false;
}

struct Console {
  WsClient ws;
  bool bind(int sid, Api& api) {
    if (!ws.connect(10001)) return false;
    if (!ws.send(std::to_string(sid))) return false;
    return confirmBound(ws, api);
  }
};

// Waits until nothing is left of the process groups of `pids` (the commands
// the test started, matched by group, not by name: other commands of the
// namespace may look alike). On time-out, why: what still lives.
::testing::AssertionResult groupsGone(const std::vector<int>& pids, double timeout_s) {
  std::vector<int> groups;
  for (int pid : pids)
    if (int g = processGroupOf(pid)) groups.push_back(g);
  const long long end = nowMs() + static_cast<long long>(timeout_s * 1000);
  std::vector<std::string> left;
  do {
    left.clear();
    for (int g : groups)
      for (auto& m : groupMembers(g)) left.push_back(m);
    if (left.empty()) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (nowMs() < end);
  auto why = ::testing::AssertionFailure() << "still running after " << timeout_s << " s:";
  for (const auto& m : left) why << "\n  " << m;
  return why;
}

}  // namespace

TEST(Dorvex, PingHttpAndApiRequests) {
  DORVEX_SKIP_UNLESS_ISOLATED();
  Env env;
  ::mkdir((env.etc() + "/sub").c_str(), 0755);
  writeFile(env.etc() + "/a.yaml", "a: 1\n");
  writeFile(env.etc() + "/empty.yaml", "");
  ::mkdir((env.etc() + "/emptydir").c_str(), 0755);
  ASSERT_EQ(::symlink("/etc/hostname", (env.etc() + "/hostlink").c_str()), 0);
  DorvexProc d(env, {{"DORVEX_AUTH", "0"}});
  ASSERT_TRUE(d.ready()) << d.out();
  EXPECT_TRUE(d.waitOut("DORVEX_AUTH=0", 2)) << "the WARN line of the switched-off check";

  // Ping: only messages of more than 3 bytes that start with "ping" get "pong".
  {
    WsClient ping;
    ASSERT_TRUE(ping.connect(10002));
    for (const char* silent : {"pin", "PING", "", "xping", "Ping"}) ASSERT_TRUE(ping.send(silent));
    ASSERT_TRUE(ping.send("ping"));
    ASSERT_TRUE(ping.send("pingXYZ"));
    std::string m;
    ASSERT_TRUE(ping.next(m, 3));
    EXPECT_EQ(m, "pong");
    ASSERT_TRUE(ping.next(m, 3));
    EXPECT_EQ(m, "pong");
    EXPECT_FALSE(ping.next(m, 0.3)) << "no reply to the others, got " << m;
  }
  // Plain HTTP to any websocket port.
  for (int port : {10000, 10001, 10002}) EXPECT_EQ(httpStatusLine(port).substr(0, 12), "HTTP/1.1 404") << port;

  // Session ids: two connections, two ids; the reply echoes guid and the
  // whole part of the timestamp.
  Api a, b;
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  EXPECT_NE(a.sid, b.sid);
  EXPECT_GT(a.sid, 0);
  {
    const json r = a.request("request_sid", json::object(), "g-42");
    ASSERT_TRUE(r.is_object());
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"accid", "title", "guid", "timestamp", "data"}));
    EXPECT_EQ(r["guid"], "g-42");
    EXPECT_EQ(r["timestamp"].get<double>(), 1700000000123.0);
    EXPECT_EQ(r["data"].dump(), "{\"result\":\"success\",\"sid\":" + std::to_string(a.sid) + "}");
    const json r2 = a.request("my_request_sid", json::object());
    EXPECT_EQ(r2["title"], "response_st_sid") << "the title from its ninth character on";
  }

  // Configuration files: list, get, set round trips.
  {
    const json r = a.request("request_config_list", {{"dir", env.etc()}});
    std::vector<std::string> want;
    std::istringstream ls(runShell("ls -f " + env.etc()));
    for (std::string n; std::getline(ls, n);) {
      if (n == "." || n == "..") continue;
      struct stat st;
      ::lstat((env.etc() + "/" + n).c_str(), &st);
      if (S_ISDIR(st.st_mode)) want.insert(want.begin(), n + "/");
      else if (S_ISREG(st.st_mode)) want.insert(want.begin(), n);
    }
    EXPECT_EQ(r["data"]["file_list"].get<std::vector<std::string>>(), want) << "reverse of the folder's read order";
    EXPECT_EQ(r["data"]["result"], "success");
    const json e = a.request("request_config_list", {{"dir", env.etc() + "/emptydir"}});
    EXPECT_EQ(e["data"].dump(), "{\"file_list\":[],\"result\":\"success\"}");
  }
  {
    const json g = a.request("request_config_get", {{"file", env.etc() + "/a.yaml"}});
    EXPECT_EQ(g["title"], "response_config_get");
    EXPECT_EQ(g["data"].dump(), json({{"file", env.etc() + "/a.yaml"}, {"content", "a: 1\n"}, {"result", "success"}}).dump());
    const json e = a.request("request_config_get", {{"file", env.etc() + "/empty.yaml"}});
    EXPECT_EQ(e["data"]["content"], "");
    const std::string text = "b: \"\\u00b0\"\nc: [1, 2]\n\xc2\xb0\n";
    const json s = a.request("request_config_set", {{"file", env.etc() + "/sub/new.yaml"}, {"content", text}});
    EXPECT_EQ(s["data"].dump(), "{\"result\":\"success\"}");
    EXPECT_EQ(readFile(env.etc() + "/sub/new.yaml"), text);
    const json back = a.request("request_config_get", {{"file", env.etc() + "/sub/new.yaml"}});
    EXPECT_EQ(back["data"]["content"], text);
    const json z = a.request("request_config_set", {{"file", env.data + "/z.yaml"}, {"content", ""}});
    EXPECT_EQ(z["data"]["result"], "success");
    EXPECT_EQ(readFile(env.data + "/z.yaml"), "");
  }
  // Refusals: missing, outside, links, password files, folders.
  {
    struct Case {
      const char* title;
      json data;
      const char* result;
    };
    const Case cases[] = {
        {"request_config_list", {{"dir", env.etc() + "/none"}}, "open dir fail"},
        {"request_config_list", {{"dir", "/"}}, "open dir fail"},
        {"request_config_list", {{"dir", env.etc() + "/../.."}}, "open dir fail"},
        {"request_config_get", {{"file", env.etc() + "/none.yaml"}}, "open file fail"},
        {"request_config_get", {{"file", env.etc() + "/sub"}}, "open file fail"},
        {"request_config_get", {{"file", env.etc() + "/hostlink"}}, "open file fail"},
        {"request_config_get", {{"file", env.etc() + "/../../../etc/hostname"}}, "open file fail"},
        {"request_config_get", {{"file", env.data + "/.robot.yaml"}}, "open file fail"},
        {"request_config_get", {{"file", env.etc() + "/dorvex/default_passwd"}}, "open file fail"},
        {"request_config_set", {{"file", env.data + "/.robot.yaml"}, {"content", "passwd: x\n"}}, "open file fail"},
        {"request_config_set", {{"file", env.etc() + "/hostlink"}, {"content", "x"}}, "open file fail"},
        {"request_config_set", {{"file", "/tmp/outside.yaml"}, {"content", "x"}}, "open file fail"},
        {"request_config_set", {{"file", env.etc() + "/nodir/x.yaml"}, {"content", "x"}}, "open file fail"},
    };
    for (const auto& c : cases) {
      const json r = a.request(c.title, c.data);
      EXPECT_EQ(r["data"].dump(), json({{"result", c.result}}).dump()) << c.title << " " << c.data.dump();
    }
    EXPECT_NE(::access("/tmp/outside.yaml", F_OK), 0);
    EXPECT_NE(readFile(env.data + "/.robot.yaml"), "passwd: x\n");
  }
  // A drive or joint zero value the EtherCAT back-ends would refuse never
  // reaches a file of the robot data folder; the reply names it.
  {
    const std::string drive = env.data + "/ethercat_test.yaml";
    const std::string good = "tau_current_ratio: [2.8, 1.2]\n";
    ASSERT_EQ(a.request("request_config_set", {{"file", drive}, {"content", good}})["data"]["result"], "success");
    struct Case {
      const char* content;
      const char* reason;
    } cases[] = {
        {"tau_current_ratio: [2.8, -2.8]\n", "tau_current_ratio[1] = -2.8: a ratio must be at least 0.01"},
        {"gear_ratio: [1e-6]\n", "gear_ratio[0] = 1e-06: a ratio must be at least 0.01"},
        {"gear_ratio: [0]\n", "gear_ratio[0] = 0: a ratio must be at least 0.01"},
        {"joint_offset: [.nan]\n", "joint_offset[0] = nan: not a finite number"},
    };
    for (const Case& c : cases) {
      const json r = a.request("request_config_set", {{"file", drive}, {"content", c.content}});
      EXPECT_EQ(r["data"]["result"], "open file fail") << c.content;
      EXPECT_EQ(r["data"]["reason"], c.reason) << c.content;
      EXPECT_EQ(readFile(drive), good) << c.content;
    }
    // Outside the data folder the same text is just a file.
    const std::string other = env.etc() + "/sub/ratio.yaml";
    EXPECT_EQ(a.request("request_config_set", {{"file", other}, {"content", cases[0].content}})["data"]["result"],
              "success");
  }
  // Invalid requests are answered with the received text.
  {
    const std::string good = envelope("request_sid", json::object());
    std::vector<std::string> bad = {"", "not json", "[1,2]", "{\"title\":\"request_sid\"}",
                                    R"({"accid":"","title":5,"guid":"g","timestamp":1,"data":{}})",
                                    R"({"accid":"","title":"request_sid","guid":7,"timestamp":1,"data":{}})",
                                    R"({"accid":"","title":"request_sid","guid":"g","timestamp":"1","data":{}})",
                                    R"({"accid":"","title":"request_sid","guid":"g","timestamp":1e300,"data":{}})",
                                    envelope("request_unknown", json::object()),
                                    envelope("request_config_get", json::object()),
                                    envelope("request_config_get", {{"file", 5}}),
                                    envelope("request_config_set", {{"file", env.etc() + "/q.yaml"}}),
                                    envelope("request_operation", {{"sid", a.sid}}),
                                    envelope("request_operation", {{"cmd", "true"}}),
                                    envelope("request_operation", {{"sid", "1"}, {"cmd", "true"}}),
                                    envelope("request_operation", {{"sid", 1e12}, {"cmd", "true"}})};
    for (const char* member : {"accid", "title", "guid", "timestamp", "data"}) {
      json j = parse(good);
      j.erase(member);
      bad.push_back(j.dump());
    }
    for (const auto& text : bad) {
      ASSERT_TRUE(a.ws.send(text));
      std::string reply;
      ASSERT_TRUE(a.ws.next(reply, 5)) << text;
      const json r = parse(reply);
      EXPECT_EQ(r["title"], "notify_invalid_request") << text;
      EXPECT_EQ(r["data"], text);
      EXPECT_TRUE(r["guid"].is_string() && !r["guid"].get<std::string>().empty());
    }
    EXPECT_NE(::access((env.etc() + "/q.yaml").c_str(), F_OK), 0);
    // The connection still works.
    EXPECT_EQ(a.request("request_sid", json::object())["data"]["sid"], a.sid);
  }
  // A fragmented message is handled once, whole.
  {
    const std::string content(3u << 20, 'x');
    const std::string msg = envelope("request_config_set", {{"file", env.etc() + "/big.yaml"}, {"content", content}});
    ASSERT_TRUE(a.ws.sendFragmented(msg, 100000));
    std::string reply;
    ASSERT_TRUE(a.ws.next(reply, 10 * kSlow));
    EXPECT_EQ(parse(reply)["data"]["result"], "success");
    EXPECT_FALSE(a.ws.next(reply, 0.3)) << "one reply only";
    EXPECT_EQ(readFile(env.etc() + "/big.yaml").size(), content.size());
    ASSERT_TRUE(a.ws.sendFragmented(envelope("request_sid", json::object(), "frag"), 7));
    ASSERT_TRUE(a.ws.next(reply, 5));
    EXPECT_EQ(parse(reply)["guid"], "frag");
    EXPECT_FALSE(a.ws.next(reply, 0.3));
  }
}

TEST(Dorvex, ConsoleSessions) {
  DORVEX_SKIP_UNLESS_ISOLATED();
  Env env;
  // The ping port is taken at start: that server retries every second and
  // logs the ERROR once within 10 s.
  // Not inherited by dorvex: only this process holds the port.
  int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(squatter, 0);
  const int one = 1;
  ::setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(10002);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(squatter, 4), 0);
  DorvexProc d(env, {{"DORVEX_AUTH", "0"}});
  ASSERT_TRUE(waitPort(10000, 10) && waitPort(10001, 10)) << d.out();
  ASSERT_TRUE(d.waitOut("ping wss cannot listen on 10002", 5)) << d.out();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  {
    const std::string out = d.out();
    size_t n = 0;
    for (size_t p = 0; (p = out.find("cannot listen on 10002", p)) != std::string::npos; ++p) ++n;
    EXPECT_EQ(n, 1u) << "at most one ERROR line per 10 s";
  }
  ::close(squatter);
  ASSERT_TRUE(d.ready(3)) << d.out();
  {
    WsClient ping;
    ASSERT_TRUE(ping.connect(10002)) << d.out();
    ASSERT_TRUE(ping.send("ping"));
    std::string m;
    ASSERT_TRUE(ping.next(m, 3));
    EXPECT_EQ(m, "pong");
  }
  Api api;
  ASSERT_TRUE(api.open());

  // Output before the console is bound goes nowhere.
  const std::string early_done = env.scratch + "/early.done";
  ASSERT_TRUE(api.run("echo early; touch " + early_done));
  for (const long long end = nowMs() + static_cast<long long>(5000 * kSlow);
       ::access(early_done.c_str(), F_OK) != 0 && nowMs() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Console con;
  // Bindings for sessions without an open API connection are ignored.
  {
    Console stray;
    ASSERT_TRUE(stray.ws.connect(10001));
    ASSERT_TRUE(stray.ws.send(std::to_string(api.sid + 1000)));
    const json r = api.request("request_operation", {{"sid", api.sid + 1000}, {"cmd", "echo stray"}});
    EXPECT_EQ(r["data"]["result"], "fail") << "another session's sid";
    EXPECT_EQ(stray.ws.drain(0.3), "");
  }
  ASSERT_TRUE(con.ws.connect(10001));
  ASSERT_TRUE(con.ws.send("  " + std::to_string(api.sid) + "abc"));
  std::string before;
  ASSERT_TRUE(confirmBound(con.ws, api, &before));
  EXPECT_EQ(before + con.ws.drain(0.2), "") << "the early output was dropped";

  ASSERT_TRUE(api.run("printf 'a\\nb\\n'"));
  EXPECT_EQ(con.ws.until("a\nb\n", 5 * kSlow), "a\nb\n");

  ASSERT_TRUE(api.run("printf '$$CLOSE!!'"));
  EXPECT_EQ(con.ws.drain(0.5), "");
  ASSERT_TRUE(api.run("echo after"));
  EXPECT_EQ(con.ws.until("after\n", 5 * kSlow), "after\n");

  // A new command replaces a running one at once, and its group is gone. The
  // old group ignores SIGTERM, so it lives out the grace second and is then
  // killed; the manager's log shows the new command being started before that
  // kill, whatever the machine's load. A manager that waited for the old group
  // would start it after.
  ASSERT_TRUE(api.run("trap '' TERM; sleep 30.0417"));
  // The sleep itself, not its shell, which has the words in its script
  // before it has set the trap: once the sleep runs, the trap is set.
  const std::vector<int> trapped = waitProcesses("sleep 30.0417", 1, 5 * kSlow, true);
  ASSERT_FALSE(trapped.empty()) << d.out();
  // Its group's own kill line: on a loaded machine an earlier command's
  // group (one that was slow to exit) may be killed too.
  const int group = processGroupOf(trapped[0]);
  ASSERT_GT(group, 0);
  const std::string kill_line = "group " + std::to_string(group) + " still there";
  const long long t0 = nowMs();
  ASSERT_TRUE(api.run("echo replaced"));
  std::string m;
  ASSERT_TRUE(con.ws.next(m, 5 * kSlow));
  EXPECT_EQ(m, "replaced\n");
  // Printed within 100 ms (the benchmark measures it); bounded here only far
  // below the old command's 30 s.
  quortest::logFigure("console echo", (nowMs() - t0) / 1000.0, "s");
  EXPECT_LT(nowMs() - t0, 1000 * quortest::promiseBound(1.0)) << "the old command was not waited for";
  ASSERT_TRUE(d.waitOut(kill_line, 1.0 + 5 * kSlow)) << d.out();
  {
    const std::string log = d.out();
    const size_t started = log.find("starting command (13 bytes)");
    const size_t killed = log.find(kill_line);
    ASSERT_NE(started, std::string::npos) << log;
    EXPECT_LT(started, killed) << "started at once, beside the old group\n" << log;
  }
  EXPECT_TRUE(groupsGone(trapped, 5 * kSlow)) << "killed after the grace second";

  // ctrl-c ends the whole group: the shell and everything it started.
  ASSERT_TRUE(api.run("sleep 31 & sleep 32; echo never"));
  // The second sleep starts after the first: with it and its shell there,
  // the whole group is.
  const std::vector<int> pair = waitProcesses("sleep 32", 2, 5 * kSlow);
  ASSERT_FALSE(pair.empty()) << "shell and two sleeps\n" << d.out();
  ASSERT_TRUE(api.run("ctrl-c"));
  EXPECT_TRUE(groupsGone(pair, 5 * kSlow));
  EXPECT_EQ(con.ws.drain(0.3), "");
  // A process that ignores SIGTERM gets SIGKILL after the grace second.
  ASSERT_TRUE(api.run("trap '' TERM; sleep 33"));
  const std::vector<int> stubborn = waitProcesses("sleep 33", 1, 5 * kSlow, true);  // the trap is set before it starts
  ASSERT_FALSE(stubborn.empty()) << d.out();
  ASSERT_TRUE(api.run("ctr-c"));
  EXPECT_TRUE(groupsGone(stubborn, 1.0 + 5 * kSlow));

  // Closing the API connection ends the session's command, and a new
  // connection is served at once.
  ASSERT_TRUE(api.run("sleep 1000"));
  const std::vector<int> long_one = waitProcesses("sleep 1000", 1, 5 * kSlow);
  ASSERT_FALSE(long_one.empty()) << d.out();
  api.ws.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const long long t1 = nowMs();
  Api again;
  ASSERT_TRUE(again.open());
  // Served at once; the test leaves a loaded machine room.
  quortest::logFigure("new API connection served", (nowMs() - t1) / 1000.0, "s");
  EXPECT_LT(nowMs() - t1, 1000 * quortest::promiseBound(0.1));
  EXPECT_NE(again.sid, api.sid);
  EXPECT_TRUE(groupsGone(long_one, 1.5 * kSlow));
  // The old console no longer receives anything from the closed session.
  ASSERT_TRUE(again.run("echo fresh"));
  EXPECT_EQ(con.ws.drain(0.3), "");
}

TEST(Dorvex, NonReadingConsoleClient) {
  DORVEX_SKIP_UNLESS_ISOLATED();
  Env env;
  // Small socket buffers in this test's network namespace, so that the
  // frames pile up in the connection's queue rather than in the kernel.
  const std::string wmem = readFile("/proc/sys/net/ipv4/tcp_wmem");
  writeFile("/proc/sys/net/ipv4/tcp_wmem", "4096 4096 4096");
  DorvexProc d(env, {{"DORVEX_AUTH", "0"}, {"QUOR_LOG_LEVEL", "2"}});
  ASSERT_TRUE(d.ready()) << d.out();
  Api api;
  ASSERT_TRUE(api.open());
  Console con;
  ASSERT_TRUE(con.ws.connect(10001, "", "", 4096));
  ASSERT_TRUE(con.ws.send(std::to_string(api.sid)));
  ASSERT_TRUE(confirmBound(con.ws, api));
  const long rss0 = d.rssKiB();
  // 1000 chunks of 1000 bytes: "%07d" record numbers padded to 1000 bytes,
  // written one by one with pauses so that each read is one chunk.
  ASSERT_TRUE(api.run("i=0; while [ $i -lt 1000 ]; do printf '%07d%993s' $i ''; i=$((i+1)); "
                      "[ $((i % 50)) -eq 0 ] && sleep 0.01; done; echo; echo END"));
  ASSERT_TRUE(d.waitOut("ringbuffer dropping", 20)) << "the drop line";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss1 = d.rssKiB();
  writeFile("/proc/sys/net/ipv4/tcp_wmem", wmem);
  EXPECT_LT(rss1 - rss0, 16 * 1024) << "queued frames are bounded";
  // Now read everything: what arrives is a prefix of the output plus later
  // chunks, each a whole piece of the output, in order.
  std::vector<std::string> frames;
  std::string m;
  while (con.ws.next(m, 1.0)) frames.push_back(m);
  ASSERT_FALSE(frames.empty());
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    char rec[16];
    std::snprintf(rec, sizeof rec, "%07d", i);
    expected += rec + std::string(993, ' ');
  }
  expected += "\nEND\n";
  size_t total = 0;
  long last = -1;
  for (const auto& f : frames) {
    total += f.size();
    ASSERT_LE(f.size(), 1024u);
    // Locate the frame in the output from its first record number.
    size_t digits = f.find_first_of("0123456789");
    if (digits == std::string::npos) continue;
    const long rec = std::atol(f.substr(digits, 7).c_str());
    const long offset = rec * 1000 - static_cast<long>(digits);
    ASSERT_GE(offset, 0);
    EXPECT_EQ(expected.compare(static_cast<size_t>(offset), f.size(), f), 0) << "frame at " << offset;
    EXPECT_GT(offset, last) << "frames in order";
    last = offset;
  }
  EXPECT_LT(total, expected.size()) << "some frames were dropped";
  EXPECT_GE(frames.size(), 100u) << "the full queue was delivered";
}

TEST(Dorvex, SigtermWithConnectionsAndACommand) {
  DORVEX_SKIP_UNLESS_ISOLATED();
#if defined(QUOR_TEST_ASAN)
  const int runs = 20;
#else
  const int runs = 2;
#endif
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Env env;
    DorvexProc d(env, {{"DORVEX_AUTH", "0"}, {"QUOR_LOG_LEVEL", "2"}});
    ASSERT_TRUE(d.ready()) << d.out();
    Api api;
    ASSERT_TRUE(api.open());
    Console con;
    ASSERT_TRUE(con.bind(api.sid, api));
    WsClient ping;
    ASSERT_TRUE(ping.connect(10002));
    ASSERT_TRUE(api.run("sleep 77; echo $$"));
    const std::vector<int> running = waitProcesses("sleep 77", 1, 5 * kSlow);
    ASSERT_FALSE(running.empty()) << d.out();
    const long long t0 = nowMs();
    d.signal(SIGTERM);
    // Within 2 s; bounded here with room for a starved machine.
    const int rc = d.waitExit(quortest::promiseBound(2.0));
    EXPECT_EQ(rc, 0) << d.out();
    quortest::logFigure("exit after SIGTERM", (nowMs() - t0) / 1000.0, "s");
    EXPECT_LT(nowMs() - t0, 1000 * quortest::promiseBound(2.0));
    const std::string out = d.out();
    const size_t a = out.find("stop http_server!!!"), b = out.find("stop wss!!!"), c = out.find("dorvex eixt!!!");
    ASSERT_NE(a, std::string::npos) << out;
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(c, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_TRUE(groupsGone(running, 0.5 * kSlow));
    EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("ThreadSanitizer"), std::string::npos) << out;
  }
}

TEST(Dorvex, SecretsStayOutOfLogs) {
  DORVEX_SKIP_UNLESS_ISOLATED();
  Env env;
  g_logs->clear();
  std::string def, hash1;
  {
    DorvexProc d(env, {{"DORVEX_AUTH", "0"}});
    ASSERT_TRUE(d.ready()) << d.out();
    d.signal(SIGTERM);
    ASSERT_EQ(d.waitExit(5 * kSlow), 0);
    def = readFile(env.etc() + "/dorvex/default_passwd");
    ASSERT_EQ(def.size(), 65u);
    def.pop_back();
    hash1 = readFile(env.data + "/.robot.yaml");
    struct stat st;
    ASSERT_EQ(::stat((env.data + "/.robot.yaml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(hash1.find("pbkdf2-sha256$"), std::string::npos);
    EXPECT_EQ(hash1.find(def), std::string::npos);
    EXPECT_NE(d.out().find("dorvex eixt!!!"), std::string::npos);
    const std::string everything = d.out();
    EXPECT_EQ(everything.find(def), std::string::npos) << "default password in the log";
  }
  // A clear-text password is rewritten hashed at start.
  const std::string clear = "ClearPw-5519";
  writeFile(env.data + "/.robot.yaml", "passwd: " + clear + "\nother: 3\n");
  const std::string marker = "MarkerSecret-8812";
  const std::string set_marker = "SetMarker-7734";
  writeFile(env.etc() + "/marker.txt", marker + "\n");
  DorvexProc d(env, {{"DORVEX_AUTH", "0"}});
  ASSERT_TRUE(d.ready()) << d.out();
  Api api;
  ASSERT_TRUE(api.open());
  Console con;
  ASSERT_TRUE(con.bind(api.sid, api));
  ASSERT_TRUE(api.run("cat " + env.etc() + "/marker.txt"));
  EXPECT_EQ(con.ws.until(marker + "\n", 5 * kSlow), marker + "\n");
  EXPECT_EQ(api.request("request_config_set", {{"file", env.etc() + "/m.yaml"}, {"content", set_marker}})["data"]["result"],
            "success");
  EXPECT_EQ(api.request("request_config_get", {{"file", env.etc() + "/marker.txt"}})["data"]["content"], marker + "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  d.signal(SIGTERM);
  ASSERT_EQ(d.waitExit(5 * kSlow), 0);
  const std::string stored = readFile(env.data + "/.robot.yaml");
  EXPECT_EQ(stored.find(clear), std::string::npos);
  EXPECT_NE(stored.find("other: 3"), std::string::npos);
  const size_t h = stored.find("pbkdf2-sha256$");
  ASSERT_NE(h, std::string::npos);
  const std::string hash2 = stored.substr(h, stored.find_first_of("\"\n", h) - h);
  std::string logs = d.out();
  for (const auto& m : g_logs->take()) logs += m.msg + "\n";
  EXPECT_NE(logs.find("dorvex running!"), std::string::npos) << "the log was collected";
  for (const std::string& secret : {def, clear, hash2, hash2.substr(hash2.rfind('$') + 1), marker, set_marker})
    EXPECT_EQ(logs.find(secret), std::string::npos) << "leaked: " << secret;
}
