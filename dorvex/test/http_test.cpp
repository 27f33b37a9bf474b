// End to end: the real dorvex process on its HTTP port, with curl and
// raw-socket clients as the management application, the simulated upgrade
// service and websocket clients for the console.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "dorvex_proc.h"
#include "quor/testing/proc.h"
#include "quor/testing/sanitizer.h"
#include "dorvex/testing/harness.h"
#include "dorvex/testing/http_client.h"
#include "quor/os/quor.h"
#include "robotkit/diagnostics.h"
#include "dorvex/testing/ws_client.h"

using namespace dorvex_test;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

const std::string kOk = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
const std::string k400 = "HTTP/1.0 400\r\nContent-Type: text/plain\r\n\r\n";
const std::string k401 = "HTTP/1.0 401\r\nContent-Type: text/plain\r\n\r\nunauthorized";
const std::string kPassword = "Robot-Pass_2024";

// Time limits stretch in the sanitizer builds only.
#if defined(QUOR_TEST_ASAN) || defined(QUOR_TEST_TSAN)
const double kSlow = 3.0 * quortest::machineTimeScale();
#else
const double kSlow = 1.0 * quortest::machineTimeScale();
#endif

// Factor for latency bounds on a loaded machine (QUOR_TEST_TIME_SCALE).
double timeScale() {
  const char* v = std::getenv("QUOR_TEST_TIME_SCALE");
  const double s = v ? std::atof(v) : 1.0;
  return s > 1.0 ? s : 1.0;
}

// The test program is a node too (it publishes diagnostics).
class NodeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!skipReason().empty()) return;
    Env env;  // sets QUOR_RUNTIME_DIR for this process
    quor::init("dorvex_http_test", {}, 0, "127.0.0.1", true);
  }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new NodeEnvironment);

std::string tokenOf(const std::string& reply) {
  std::smatch m;
  static const std::regex re("X-Dorvex-Token: ([0-9a-f]{32})\r\n");
  return std::regex_search(reply, m, re) ? m[1].str() : std::string();
}

std::string bodyOf(const std::string& reply) {
  const size_t p = reply.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : reply.substr(p + 4);
}

std::string randomBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!skipReason().empty()) GTEST_SKIP() << skipReason();
    // A clear-text password: dorvex stores it hashed at start.
    writeFile(env_.data + "/.robot.yaml", "passwd: " + kPassword + "\nother: kept\n");
    ::mkdir((env_.data + "/ethercat").c_str(), 0755);
    fs::create_directories(env_.etc() + "/dorvex");
    fs::create_directories(env_.etc() + "/controller/urdf");
    fs::create_directories(env_.etc() + "/controller/param");
    fs::copy_file(sourceDir() + "/ecat_relay/config/ethercat_KEST1_xxx.yaml", env_.etc() + "/dorvex/ethercat_KEST.yaml");
    fs::copy_file(sourceDir() + "/ecat_relay/config/ethercat_PF_SORL_xxx.yaml",
                  env_.etc() + "/dorvex/ethercat_PF_SORLA.yaml");
  }
  void TearDown() override {
    if (proc_) {
      proc_->signal(SIGTERM);
      proc_->waitExit(10);
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/tmp", ec))
      if (e.is_regular_file()) fs::remove(e.path(), ec);
  }
  void start(const std::map<std::string, std::string>& extra = {}) {
    proc_.reset(new DorvexProc(env_, extra));
    ASSERT_TRUE(proc_->ready() && waitPort(kHttpPort, 10)) << proc_->out();
  }
  std::string login() {
    const std::string r = rawExchange(formRequest("/auth", formBody("passwd", kPassword)));
    return tokenOf(r);
  }
  std::string curl(const std::string& args) {
    return runShell("curl -s -i --max-time 30 " + args + " 2>&1");
  }
  std::string cmdsLog() { return readFile(env_.cmds_log); }

  Env env_;
  std::unique_ptr<DorvexProc> proc_;
};

// ---- login and the token gate -------------------------------------------

TEST_F(Http, LoginIssuesATokenThatOpensTheApiAndBothWebsockets) {
  start();
  const std::string ok = rawExchange(formRequest("/auth", formBody("passwd", kPassword)));
  const std::string token = tokenOf(ok);
  ASSERT_EQ(token.size(), 32u) << ok;
  EXPECT_EQ(ok, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nSet-Cookie: dorvex_session=" + token +
                    "; HttpOnly; SameSite=Strict; Path=/\r\nX-Dorvex-Token: " + token + "\r\n\r\n");
  // The clear-text password file was rewritten hashed, other keys kept.
  const std::string stored = readFile(env_.data + "/.robot.yaml");
  EXPECT_EQ(stored.find(kPassword), std::string::npos);
  EXPECT_NE(stored.find("other: kept"), std::string::npos);

  // Wrong passwords: one character changed, other case, one missing, one
  // extra, empty.
  std::string changed = kPassword;
  changed[3] = 'X';
  std::string upper = kPassword;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  for (const std::string& bad : {changed, upper, kPassword.substr(0, kPassword.size() - 1), kPassword + "!",
                                 std::string()}) {
    const std::string r = rawExchange(formRequest("/auth", formBody("passwd", bad)));
    EXPECT_EQ(r, k400) << "[" << bad << "]";
  }

  // Cookie (curl's cookie jar from the reply) and bearer both open the API.
  const std::string jar = env_.scratch + "/jar";
  curl("-c " + jar + " -F passwd=" + kPassword + " http://127.0.0.1:8080/auth");
  EXPECT_EQ(curl("-b " + jar + " -F sn=PF_KEST1A_0001 http://127.0.0.1:8080/set_sn"), kOk);
  EXPECT_EQ(curl("-H 'Authorization: Bearer " + token + "' http://127.0.0.1:8080/get_config_ecm").substr(0, 17),
            "HTTP/1.0 200 OK\r\n");
  EXPECT_EQ(curl("-H 'Authorization: Bearer " + std::string(32, 'a') + "' http://127.0.0.1:8080/reboot"), k401);

  // The same token opens the API and console websockets.
  WsClient api, console, none;
  EXPECT_TRUE(api.connect(10000, token));
  EXPECT_TRUE(console.connect(10001, "", "dorvex_session=" + token));
  EXPECT_FALSE(none.connect(10000));

  // No log line holds the password or a token.
  const std::string out = proc_->out();
  EXPECT_EQ(out.find(kPassword), std::string::npos);
  EXPECT_EQ(out.find(token), std::string::npos);
}

TEST_F(Http, GuardedEndpointsAnswer401AndRunNothingWithoutAToken) {
  writeFile(env_.data + "/sn.yaml", "sn: PF_KEST1A_0001\n");
  start();
  const std::vector<std::string> guarded = {
      "/upload",         "/upgrade",         "/upgrade_roll_back", "/get_config_ecm", "/set_sn",
      "/set_config_ecm", "/get_file",        "/set_urdf",          "/set_param",      "/export_imptdata",
      "/import_imptdata", "/enable_camera",  "/disable_camera",    "/reboot",         "/switch_lanuage"};
  for (const auto& path : guarded) {
    EXPECT_EQ(rawExchange(formRequest(path, formBody("v", "PF_KEST1A_0999"))), k401) << path;
    EXPECT_EQ(rawExchange(formRequest(path, formBody("v", "x"), cookieHeader(std::string(32, '0')))), k401) << path;
  }
  EXPECT_EQ(cmdsLog().find("reboot"), std::string::npos);
  EXPECT_EQ(cmdsLog().find("tar_imptdata"), std::string::npos);
  EXPECT_EQ(cmdsLog().find("enable_camera_srv enable"), std::string::npos);
  EXPECT_EQ(readFile(env_.data + "/sn.yaml"), "sn: PF_KEST1A_0001\n");
  // The open ones answer.
  for (const char* path : {"/get_sn", "/get_local_version", "/get_robot_info", "/get_network_interfaces",
                           "/upload_process"})
    EXPECT_EQ(rawExchange(std::string("GET ") + path + " HTTP/1.0\r\n\r\n").substr(0, kOk.size()), kOk) << path;
}

TEST_F(Http, WithEnforcementOffEveryEndpointRunsWithoutAToken) {
  start({{"DORVEX_AUTH", "0"}});
  EXPECT_EQ(rawExchange(formRequest("/set_sn", formBody("sn", "WF_KEST1A_0001"))), kOk);
  EXPECT_EQ(rawExchange("GET /get_sn HTTP/1.0\r\n\r\n"), kOk + "WF_KEST1A_0001");
  EXPECT_EQ(rawExchange("GET /reboot HTTP/1.0\r\n\r\n"), kOk);
  EXPECT_NE(cmdsLog().find("reboot"), std::string::npos);
  WsClient api;
  EXPECT_TRUE(api.connect(10000));
}

TEST_F(Http, FailedLoginIsHeldASecondWithoutHoldingTheServerAndRepeatedFailuresLockLogin) {
  writeFile(env_.data + "/sn.yaml", "sn: PF_KEST1A_0003\n");
  start();
  const int fd = httpConnect();
  ASSERT_GE(fd, 0);
  const long long t0 = nowMs();
  sendBytes(fd, formRequest("/auth", formBody("passwd", "wrong")));
  // Once the check has failed (the hash takes a while), another request
  // during the held second answers at once.
  ASSERT_TRUE(proc_->waitOut("invalid password!", 10));
  const long long t1 = nowMs();
  EXPECT_EQ(rawExchange("GET /get_sn HTTP/1.0\r\n\r\n"), kOk + "PF_KEST1A_0003");
  EXPECT_LT(nowMs() - t1, 500 * kSlow);
  EXPECT_EQ(readToClose(fd), k400);
  EXPECT_GE(nowMs() - t0, 950);
  ::close(fd);

  // Ten more failures within the minute (eleven in all) lock the login of
  // this address: the right password is then refused unchecked, with 429
  // and the time to wait. Another address still logs in.
  std::vector<std::thread> fails;
  for (int i = 0; i < 10; ++i)
    fails.emplace_back([] { rawExchange(formRequest("/auth", formBody("passwd", "wrong"))); });
  for (auto& t : fails) t.join();
  const std::string locked = rawExchange(formRequest("/auth", formBody("passwd", kPassword)));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(locked, m, std::regex("^HTTP/1.0 429 Too Many Requests\r\nRetry-After: ([0-9]+)\r\n")))
      << locked;
  EXPECT_GE(std::stoi(m[1].str()), 1);
  EXPECT_LE(std::stoi(m[1].str()), 60);
  EXPECT_TRUE(tokenOf(locked).empty());
  const std::string other = rawExchangeFrom("127.0.0.2", formRequest("/auth", formBody("passwd", kPassword)));
  EXPECT_FALSE(tokenOf(other).empty()) << other;
  EXPECT_EQ(other.substr(0, 15), "HTTP/1.0 200 OK");
}

// One address holding half-sent requests keeps at most 16 connections, and
// each goes after 10 s without its head; another address is served at once.
TEST_F(Http, HalfSentRequestsFromOneAddressDoNotHoldTheServer) {
  writeFile(env_.data + "/sn.yaml", "sn: PF_KEST1A_0003\n");
  start();
  std::vector<int> held;
  const long long connected = nowMs();
  for (int i = 0; i < 64; ++i) {
    const int fd = httpConnect();
    ASSERT_GE(fd, 0);
    sendBytes(fd, "POST /auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-");
    held.push_back(fd);
  }
  const long long t0 = nowMs();
  EXPECT_EQ(rawExchangeFrom("127.0.0.2", "GET /get_sn HTTP/1.0\r\n\r\n"), kOk + "PF_KEST1A_0003");
  const long long took = nowMs() - t0;
  std::printf("request from another address beside 64 half-sent ones: %lld ms\n", took);
  EXPECT_LT(took, 1000 * kSlow * timeScale());
  EXPECT_TRUE(proc_->waitOut("127.0.0.1 already holds 16 connections", 5)) << proc_->out();
  // The held ones are closed without a reply once their head is 10 s late.
  EXPECT_EQ(readToClose(held.front(), 60), "");
  const long long closed = nowMs() - connected;
  std::printf("a half-sent request closed after %lld ms\n", closed);
  EXPECT_GE(closed, 9500);
  EXPECT_LT(closed, 50000 * timeScale());
  for (int fd : held) ::close(fd);
}

TEST_F(Http, ChunkedBodyOverTheLimitGets413) {
  start();
  const int fd = httpConnect();
  ASSERT_GE(fd, 0);
  sendBytes(fd, "POST /auth HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                "Content-Type: multipart/form-data; boundary=x\r\n\r\n");
  const std::string chunk(64 * 1024, 'a');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  // 9 MiB in 64 KiB chunks; the server may stop reading once it answered.
  std::thread sender([&] {
    for (int i = 0; i < 9 * 16; ++i) sendBytes(fd, size_line + chunk + "\r\n");
    sendBytes(fd, "0\r\n\r\n");
  });
  const std::string r = readToClose(fd, 30);
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  EXPECT_EQ(r.substr(0, std::min<size_t>(r.size(), 12)), "HTTP/1.0 413") << r.substr(0, 200);
  // The server goes on.
  EXPECT_EQ(rawExchange("GET /get_sn HTTP/1.0\r\n\r\n").substr(0, 15), "HTTP/1.0 200 OK");
}

// ---- upload ---------------------------------------------------------------

TEST_F(Http, UploadsArriveByteIdentical) {
  start();
  const std::string token = login();
  ASSERT_FALSE(token.empty());
  struct Case {
    std::string name;
    std::string content;
  };
  std::vector<Case> cases = {{"zero.bin", ""},
                             {"one.bin", "x"},
                             {"a16383.bin", randomBytes(16383, 1)},
                             {"a16384.bin", randomBytes(16384, 2)},
                             {"a16385.bin", randomBytes(16385, 3)},
                             {"five.bin", randomBytes(5u << 20, 4)},
                             {"dashes.bin", randomBytes(1000, 5) + "\r\n--"},
                             {"nul.bin", std::string("a\0b\r\n\r\nc", 8)}};
  for (const auto& c : cases) {
    const std::string src = env_.scratch + "/" + c.name;
    writeFile(src, c.content);
    std::string r = curl("-H 'Cookie: dorvex_session=" + token + "' -F 'file=@" + src + "' http://127.0.0.1:8080/upload");
    // curl asks "Expect: 100-continue" for large bodies and shows the answer.
    const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    if (r.compare(0, cont.size(), cont) == 0) r.erase(0, cont.size());
    EXPECT_EQ(r, kOk) << c.name;
    EXPECT_EQ(readFile("/tmp/" + c.name), c.content) << c.name;
    struct stat st;
    ASSERT_EQ(::lstat(("/tmp/" + c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
  }
  // Raw: the body cut at every interesting place, the closing delimiter
  // split across two pieces included.
  const std::string content = randomBytes(3000, 9) + "\r\n-";
  const std::string body = formBody("file", content, "split.bin");
  const std::string req = formRequest("/upload", body, cookieHeader(token));
  const size_t head = req.size() - body.size();
  const size_t file_start = head + body.find("\r\n\r\n") + 4;
  const size_t file_end = file_start + content.size();
  for (size_t cut : {head + 20, file_start, file_end - 1, file_end + 1, file_end + 3, file_end + 10,
                     req.size() - 3, req.size() - 1}) {
    ::unlink("/tmp/split.bin");
    EXPECT_EQ(rawExchange({req.substr(0, cut), req.substr(cut)}, 150), kOk) << cut;
    EXPECT_EQ(readFile("/tmp/split.bin"), content) << cut;
  }
  // A value part after the file never enters it.
  std::string two = std::string("--") + kBoundary +
                    "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"two.bin\"\r\n\r\nFILE\r\n--" +
                    kBoundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nNOTE\r\n--" + kBoundary +
                    "--\r\n";
  EXPECT_EQ(rawExchange(formRequest("/upload", two, cookieHeader(token))), kOk);
  EXPECT_EQ(readFile("/tmp/two.bin"), "FILE");
}

TEST_F(Http, UploadRefusals) {
  start();
  const std::string token = login();
  const std::string cookie = cookieHeader(token);
  // Directory parts are dropped: the file lands directly in /tmp.
  EXPECT_EQ(rawExchange(formRequest("/upload", formBody("file", "data", "../../etc/x"), cookie)), kOk);
  EXPECT_EQ(readFile("/tmp/x"), "data");
  struct Case {
    std::string request;
    std::string reply;
  };
  const std::string body = formBody("file", "data", "ok.bin");
  const std::vector<Case> cases = {
      {formRequest("/upload", formBody("file", "data", ".."), cookie), "HTTP/1.0 400\r\n\r\nfilename is not set"},
      {formRequest("/upload", formBody("file", "data", "a/"), cookie), "HTTP/1.0 400\r\n\r\nfilename is not set"},
      {"POST /upload HTTP/1.1\r\n" + cookie + "Content-Type: multipart/form-data\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body,
       "HTTP/1.0 400\r\n\r\nboundary is not set"},
      {"POST /upload HTTP/1.1\r\n" + cookie + "Content-Type: multipart/form-data; boundary=" + kBoundary + "\r\n\r\n",
       "HTTP/1.0 411\r\n\r\nContent-Length must be setted"},
      {"POST /upload HTTP/1.1\r\n" + cookie + "Content-Length: 4\r\n\r\nabcd",
       "HTTP/1.0 411\r\n\r\nContent-Type must be setted"},
      {"POST /upload HTTP/1.1\r\n" + cookie + "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.0 411\r\n\r\nLength Required"},
      {"POST /upload HTTP/1.1\r\n" + cookie +
           "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 2147483648\r\n\r\n",
       "HTTP/1.0 413\r\n\r\nPayload Too Large"},
      // No empty line within the whole body.
      {formRequest("/upload", std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; filename=\"q\"",
                   cookie),
       "HTTP/1.0 400\r\n\r\ninvalid form data"},
      // A file part that never ends.
      {formRequest("/upload", std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; filename=\"q\"\r\n\r\nabc",
                   cookie),
       "HTTP/1.0 400\r\n\r\ninvalid form data"},
  };
  for (const auto& c : cases) EXPECT_EQ(rawExchange(c.request), c.reply) << c.request.substr(0, 200);
  // A symlink in /tmp is never followed.
  ::symlink((env_.scratch + "/target").c_str(), "/tmp/link.bin");
  EXPECT_EQ(rawExchange(formRequest("/upload", formBody("file", "data", "link.bin"), cookie)),
            "HTTP/1.0 500\r\n\r\nserver error");
  EXPECT_FALSE(fs::exists(env_.scratch + "/target"));
  // After all of these the slot is free again.
  EXPECT_EQ(rawExchange(formRequest("/upload", body, cookie)), kOk);
}

TEST_F(Http, ProgressDuringARateLimitedUploadAndASecondUploadIsRefused) {
  start();
  const std::string token = login();
  const std::string src = env_.scratch + "/big.bin";
  const std::string content = randomBytes(600 * 1024, 7);
  writeFile(src, content);
  const std::string result = env_.scratch + "/first.out";
  runShell("curl -s -i --limit-rate 200k -H 'Cookie: dorvex_session=" + token + "' -F 'file=@" + src +
           "' http://127.0.0.1:8080/upload > " + result + " 2>&1 &");
  std::string progress;
  const long long end = nowMs() + static_cast<long long>(5000 * quortest::timeScale());
  while (nowMs() < end) {
    progress = rawExchange("GET /upload_process HTTP/1.0\r\n\r\n");
    if (progress != kOk) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(std::regex_match(bodyOf(progress), std::regex("进度:[0-9]{1,3}\\.[0-9]{2}%"))) << progress;
  EXPECT_EQ(rawExchange(formRequest("/switch_lanuage", formBody("lan", "2"), cookieHeader(token))), kOk);
  progress = rawExchange("GET /upload_process HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(std::regex_match(bodyOf(progress), std::regex("progress:[0-9]{1,3}\\.[0-9]{2}%"))) << progress;
  EXPECT_EQ(rawExchange(formRequest("/upload", formBody("file", "x", "second.bin"), cookieHeader(token))),
            "HTTP/1.0 400\r\nContent-Type: text/plain\r\n\r\nalready uploading");
  // The first completes untouched.
  const long long done = nowMs() + static_cast<long long>(20000 * quortest::timeScale());
  while (nowMs() < done && readFile(result).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(readFile(result), kOk);
  EXPECT_EQ(readFile("/tmp/big.bin"), content);
  EXPECT_FALSE(fs::exists("/tmp/second.bin"));
  EXPECT_EQ(rawExchange("GET /upload_process HTTP/1.0\r\n\r\n"), kOk);
}

// ---- upgrade --------------------------------------------------------------

struct Session {
  WsClient api;
  WsClient console;
  int sid = -1;
  bool open(const std::string& token) {
    if (!api.connect(10000, token) || !console.connect(10001, token)) return false;
    json req = {{"accid", ""}, {"title", "request_sid"}, {"guid", "g"}, {"timestamp", 1}, {"data", json::object()}};
    if (!api.send(req.dump())) return false;
    std::string text;
    if (!api.next(text, 5)) return false;
    const json r = json::parse(text, nullptr, false);
    if (!r.is_object()) return false;
    sid = r["data"]["sid"].get<int>();
    if (!console.send(std::to_string(sid))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // binding done on the server thread
    return true;
  }
};

std::vector<std::string> linesWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line))
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line.substr(prefix.size()));
  return out;
}

TEST_F(Http, UpgradeProgressReachesTheConsoleOfTheLatestSession) {
  launch_test::Child sim({launch_test::binDir() + "/upgrade_sim", "--steps", "4", "--interval", "30"}, env_.vars);
  start();
  const std::string token = login();
  Session one, two;
  ASSERT_TRUE(one.open(token));
  const std::string cookie = cookieHeader(token);
  EXPECT_EQ(rawExchange(formRequest("/upload", formBody("file", "pkg-data", "robot-pkg.tar"), cookie)), kOk);
  EXPECT_EQ(rawExchange(formRequest("/upgrade", formBody("sid", std::to_string(one.sid)), cookie)), kOk);
  std::vector<std::string> got;
  std::string frame;
  while (one.console.next(frame, 3)) {
    got.push_back(frame);
    if (frame.find("finished") != std::string::npos) break;
  }
  EXPECT_NE(sim.out().find("request cmd=2 content=robot-pkg.tar\n"), std::string::npos) << sim.out();
  // The simulator prints each text just after publishing it.
  quortest::waitUntil([&] { return sim.out().find("progress upgrade robot-pkg.tar finished\n") != std::string::npos; },
                      3.0, std::chrono::milliseconds(10));
  EXPECT_EQ(got, linesWith(sim.out(), "progress ")) << sim.out();
  ASSERT_EQ(got.size(), 6u);

  // Roll-back: cmd 3 with empty content; from a second session only that
  // session hears the progress.
  ASSERT_TRUE(two.open(token));
  EXPECT_EQ(rawExchange(formRequest("/upgrade_roll_back", formBody("sid", std::to_string(two.sid)), cookie)), kOk);
  EXPECT_NE(sim.out().find("request cmd=3 content=\n"), std::string::npos) << sim.out();
  std::string two_got;
  while (two.console.next(frame, 3)) {
    two_got += frame + "\n";
    if (frame.find("finished") != std::string::npos) break;
  }
  EXPECT_EQ(two_got, "roll-back started\nroll-back 25%\nroll-back 50%\nroll-back 75%\nroll-back 100%\nroll-back finished\n");
  EXPECT_EQ(one.console.drain(0.3), "");
  // Without a value: the Part's 400.
  EXPECT_EQ(rawExchange(formRequest("/upgrade", formBody("sid", ""), cookie)),
            "HTTP/1.0 400\r\nContent-Type: text/plain\r\n\r\nsid not set");
  sim.signal(SIGTERM);
}

TEST_F(Http, UpgradeWithoutAServiceStillAnswers) {
  start();
  const std::string token = login();
  EXPECT_EQ(rawExchange(formRequest("/upgrade", formBody("sid", "12"), cookieHeader(token))), kOk);
  EXPECT_TRUE(proc_->waitOut("call upgrade service ret:0 msg:", 3)) << proc_->out();
}

// ---- robot data -----------------------------------------------------------

TEST_F(Http, DriveModelAndParameterFilesFollowTheSerialNumber) {
  start();
  const std::string cookie = cookieHeader(login());
  const std::string kest = readFile(env_.etc() + "/dorvex/ethercat_KEST.yaml");
  const std::string sorla = readFile(env_.etc() + "/dorvex/ethercat_PF_SORLA.yaml");
  ASSERT_FALSE(kest.empty());
  ASSERT_NE(kest, sorla);
  struct Case {
    std::string sn, drive, tmpl, model;
  };
  for (const Case& c : {Case{"PF_KEST1A_0007", "ethercat_KEST1A_0007.yaml", kest, "PF_KEST1A"},
                        Case{"PF_SORLA_0012", "ethercat_PF_SORLA_0012.yaml", sorla, "PF_SORLA"}}) {
    EXPECT_EQ(rawExchange(formRequest("/set_sn", formBody("sn", c.sn), cookie)), kOk);
    EXPECT_EQ(rawExchange(formRequest("/get_sn", "")), kOk + c.sn);
    EXPECT_EQ(rawExchange(formRequest("/get_config_ecm", "", cookie)), kOk + c.tmpl) << c.sn;
    EXPECT_EQ(readFile(env_.data + "/ethercat/" + c.drive), c.tmpl) << c.sn;
    EXPECT_EQ(rawExchange(formRequest("/set_config_ecm", formBody("c", "drive: " + c.sn + "\n"), cookie)), kOk);
    EXPECT_EQ(readFile(env_.data + "/ethercat/" + c.drive), "drive: " + c.sn + "\n");
    EXPECT_EQ(rawExchange(formRequest("/get_config_ecm", "", cookie)), kOk + "drive: " + c.sn + "\n");
    EXPECT_EQ(rawExchange(formRequest("/set_urdf", formBody("u", "<robot name=\"" + c.model + "\"/>"), cookie)), kOk);
    EXPECT_EQ(readFile(env_.etc() + "/controller/urdf/" + c.model + ".urdf"), "<robot name=\"" + c.model + "\"/>");
    EXPECT_EQ(rawExchange(formRequest("/set_param", formBody("p", "k: 1\r\n--not the end"), cookie)), kOk);
    EXPECT_EQ(readFile(env_.etc() + "/controller/param/" + c.model + "_Param.yaml"), "k: 1\r\n--not the end");
  }
  // Refused serial numbers change nothing.
  for (const std::string& bad : {std::string("a/b"), std::string("a b"), std::string(), std::string(65, 'a'), std::string("../x")})
    EXPECT_EQ(rawExchange(formRequest("/set_sn", formBody("sn", bad), cookie)), k400) << bad;
  EXPECT_EQ(rawExchange(formRequest("/get_sn", "")), kOk + "PF_SORLA_0012");
  // Empty values: the "not set" replies.
  for (const char* path : {"/set_config_ecm", "/set_urdf", "/set_param"})
    EXPECT_EQ(rawExchange(formRequest(path, formBody("v", ""), cookie)), k400) << path;
  // A failed write is reported.
  fs::remove_all(env_.etc() + "/controller/urdf");
  EXPECT_EQ(rawExchange(formRequest("/set_urdf", formBody("u", "<robot/>"), cookie)),
            "HTTP/1.0 500\r\n\r\nwrite failed");
}

// A drive parameter text that the EtherCAT back-ends would refuse is refused
// with the key named, and the file keeps what it held.
TEST_F(Http, DriveValuesTheBackEndsWouldRefuseAreNotWritten) {
  writeFile(env_.data + "/sn.yaml", "sn: PF_KEST1A_0021\n");
  start();
  const std::string cookie = cookieHeader(login());
  const std::string file = env_.data + "/ethercat/ethercat_KEST1A_0021.yaml";
  const std::string good =
      "motor_current_limit: [60, 60]\ngear_ratio: [1.0, 1.0]\ntau_current_ratio: [2.8, 1.2]\nqvel_alpha: [0.5, 0.5]\n";
  ASSERT_EQ(rawExchange(formRequest("/set_config_ecm", formBody("c", good), cookie)), kOk);
  ASSERT_EQ(readFile(file), good);
  struct Case {
    std::string text, reply;
  } cases[] = {
      {"tau_current_ratio: [2.8, -2.8]\n", "tau_current_ratio[1] = -2.8: a ratio must be at least 0.01"},
      {"tau_current_ratio: [0, 2.8]\n", "tau_current_ratio[0] = 0: a ratio must be at least 0.01"},
      {"tau_current_ratio: [1e-6]\n", "tau_current_ratio[0] = 1e-06: a ratio must be at least 0.01"},
      {"tau_current_ratio: [.nan]\n", "tau_current_ratio[0] = nan: not a finite number"},
      {"gear_ratio: [1, .inf]\n", "gear_ratio[1] = inf: not a finite number"},
      {"gear_ratio: [-1]\n", "gear_ratio[0] = -1: a ratio must be at least 0.01"},
      {"gear_ratio: [1e-6]\n", "gear_ratio[0] = 1e-06: a ratio must be at least 0.01"},
      {"gear_ratio: 2\n", "gear_ratio: not a list of numbers"},
      {"gear_ratio: [1, x]\n", "gear_ratio[1]: not a number"},
      {"motor_current_limit: [60, -1]\n", "motor_current_limit[1] = -1: outside 0..65535"},
      {"motor_current_limit: [70000]\n", "motor_current_limit[0] = 70000: outside 0..65535"},
      {"motor_current_limit: [60.5]\n", "motor_current_limit[0] = 60.5: not a whole number"},
      {"qvel_alpha: [-.inf]\n", "qvel_alpha[0] = -inf: not a finite number"},
      {"joint_offset: [0.1, .nan]\n", "joint_offset[1] = nan: not a finite number"},
      {"joint_limit: [.inf]\n", "joint_limit[0] = inf: not a finite number"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rawExchange(formRequest("/set_config_ecm", formBody("c", c.text), cookie)),
              k400 + c.reply)
        << c.text;
    EXPECT_EQ(readFile(file), good) << c.text;
  }
  // The smallest accepted ratio goes through.
  const std::string small = "tau_current_ratio: [0.01, 2.8]\n";
  EXPECT_EQ(rawExchange(formRequest("/set_config_ecm", formBody("c", small), cookie)), kOk);
  EXPECT_EQ(readFile(file), small);
}

TEST_F(Http, WritesIntoAReadOnlyDataFolderAreReportedAsFailures) {
  writeFile(env_.data + "/sn.yaml", "sn: PF_KEST1A_0005\n");
  start();
  const std::string cookie = cookieHeader(login());
  // This test's own mount namespace: the data folder read-only even for root.
  ASSERT_EQ(runShell("mount --bind " + env_.data + " " + env_.data + " && mount -o remount,ro,bind " + env_.data +
                     " && echo ok"),
            "ok\n");
  EXPECT_EQ(rawExchange(formRequest("/set_sn", formBody("sn", "PF_KEST1A_0006"), cookie)),
            "HTTP/1.0 500\r\n\r\nsn failed");
  EXPECT_EQ(rawExchange(formRequest("/set_config_ecm", formBody("c", "x: 1\n"), cookie)),
            "HTTP/1.0 500\r\n\r\nwrite failed");
  runShell("umount " + env_.data);
  EXPECT_EQ(readFile(env_.data + "/sn.yaml"), "sn: PF_KEST1A_0005\n");
  EXPECT_FALSE(fs::exists(env_.data + "/ethercat/ethercat_KEST1A_0005.yaml"));
}

TEST_F(Http, GetFileIsConfinedAndLogsNoContent) {
  writeFile(env_.etc() + "/readable.yaml", "marker-readable: 1\n");
  writeFile(env_.scratch + "/outside", "marker-outside\n");
  ::symlink((env_.scratch + "/outside").c_str(), (env_.etc() + "/link.yaml").c_str());
  start();
  const std::string cookie = cookieHeader(login());
  EXPECT_EQ(rawExchange(formRequest("/get_file", formBody("f", env_.etc() + "/readable.yaml"), cookie)),
            kOk + "marker-readable: 1\n");
  const std::string default_pw = env_.etc() + "/dorvex/default_passwd";
  for (const std::string& path : {env_.data + "/.robot.yaml", default_pw, std::string("/etc/shadow"),
                                  env_.etc() + "/link.yaml", env_.etc() + "/../../" + fs::path(env_.scratch).filename().string() + "/outside",
                                  env_.etc() + "/missing"})
    EXPECT_EQ(rawExchange(formRequest("/get_file", formBody("f", path), cookie)), kOk) << path;
  const std::string out = proc_->out();
  EXPECT_EQ(out.find("marker-"), std::string::npos);
  EXPECT_EQ(out.find("pbkdf2"), std::string::npos);
}

TEST_F(Http, ExportAndImportOfTheDataFolder) {
  writeFile(env_.data + "/sn.yaml", "sn: PF_KEST1A_0001\n");
  start();
  const std::string cookie = cookieHeader(login());
  EXPECT_EQ(rawExchange(formRequest("/export_imptdata", "", cookie)), kOk);
  writeFile(env_.cmds_dir + "/tar_imptdata.rc", "1\n");
  EXPECT_EQ(rawExchange(formRequest("/export_imptdata", "", cookie)), "HTTP/1.0 500\r\n\r\nexport failed");

  const std::string parent = fs::path(env_.data).parent_path().string();
  const auto leftovers = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(parent))
      if (e.path().filename().string().find(".imptdata") == 0) ++n;
    return n;
  };
  const std::string old_sn = readFile(env_.data + "/sn.yaml");
  // No archive.
  EXPECT_EQ(rawExchange(formRequest("/import_imptdata", "", cookie)), "HTTP/1.0 500\r\n\r\nimport failed");
  // Archives made by tar from prepared folders.
  const std::string w = env_.scratch + "/arch";
  fs::create_directories(w + "/good/imptdata/ethercat");
  writeFile(w + "/good/imptdata/sn.yaml", "sn: WF_KEST1A_0042\n");
  writeFile(w + "/good/imptdata/.robot.yaml", "other: 1\n");
  ::chmod((w + "/good/imptdata/.robot.yaml").c_str(), 0644);
  fs::create_directories(w + "/link/imptdata");
  writeFile(w + "/link/imptdata/sn.yaml", "sn: XX\n");
  ::symlink("/etc/passwd", (w + "/link/imptdata/pw").c_str());
  fs::create_directories(w + "/other/stuff");
  writeFile(w + "/other/stuff/sn.yaml", "sn: YY\n");
  for (const char* bad : {"link", "other"}) {
    runShell("tar -cf /tmp/imptdata.tar -C " + w + "/" + bad + " .");
    EXPECT_EQ(rawExchange(formRequest("/import_imptdata", "", cookie)), "HTTP/1.0 500\r\n\r\nimport failed") << bad;
    EXPECT_EQ(readFile(env_.data + "/sn.yaml"), old_sn) << bad;
    EXPECT_EQ(leftovers(), 0u) << bad;
  }
  runShell("tar -cf /tmp/imptdata.tar -C " + w + "/good imptdata");
  EXPECT_EQ(rawExchange(formRequest("/import_imptdata", "", cookie)), kOk);
  EXPECT_EQ(readFile(env_.data + "/sn.yaml"), "sn: WF_KEST1A_0042\n");
  EXPECT_EQ(rawExchange(formRequest("/get_sn", "")), kOk + "WF_KEST1A_0042");
  struct stat st;
  ASSERT_EQ(::stat((env_.data + "/.robot.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(leftovers(), 0u);
}

// ---- system ---------------------------------------------------------------

TEST_F(Http, SystemEndpoints) {
  writeFile(env_.cmds_dir + "/get_none_ip_interface.out", "eth1\net\"h2\n");
  start();
  const std::string cookie = cookieHeader(login());
  EXPECT_EQ(rawExchange("GET /get_network_interfaces HTTP/1.0\r\n\r\n"), kOk + "[\"eth1\",\"et\\\"h2\"]");
  EXPECT_TRUE(proc_->waitOut("old ecm", 2));

  // Without lines: the local addresses, here on a veth pair.
  writeFile(env_.cmds_dir + "/get_none_ip_interface.out", "");
  runShell("ip link add hv0 type veth peer name hv1 && ip addr add 192.168.77.1/24 dev hv0 && "
           "ip addr add 10.9.8.7/8 dev hv1 && ip link set hv0 up && ip link set hv1 up");
  // In the system's order, as `ip` lists them.
  std::string expected = "[";
  std::stringstream ips(runShell("ip -4 -o addr show | awk '{print $2 \":\" $4}'"));
  std::string line;
  while (std::getline(ips, line)) {
    line = line.substr(0, line.find('/'));
    if (line.find(":127.0.0.1") != std::string::npos || line.empty()) continue;
    expected += (expected.size() > 1 ? ",\"" : "\"") + line + "\"";
  }
  expected += "]";
  EXPECT_NE(expected.find("hv0:192.168.77.1"), std::string::npos);
  EXPECT_NE(expected.find("hv1:10.9.8.7"), std::string::npos);
  EXPECT_EQ(rawExchange("GET /get_network_interfaces HTTP/1.0\r\n\r\n"), kOk + expected);
  runShell("ip link del hv0");

  // Versions, before and after the "pms_version" diagnostic.
  EXPECT_EQ(rawExchange("GET /get_local_version HTTP/1.0\r\n\r\n"),
            kOk + "{\"software_version\":\"robot-kest1-r-3.0.18.20250418210114\",\"pms_version\":\"Unknow\"}");
  std::string body;
  const long long end = nowMs() + static_cast<long long>(5000 * quortest::timeScale());
  while (nowMs() < end) {
    robotkit::Diagnostics::publish("pms_version", 0, 0, "pms \"1.2\"");
    body = bodyOf(rawExchange("GET /get_local_version HTTP/1.0\r\n\r\n"));
    if (body.find("1.2") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(body, "{\"software_version\":\"robot-kest1-r-3.0.18.20250418210114\",\"pms_version\":\"pms \\\"1.2\\\"\"}");

  // Robot information: the table's members in order.
  // (filled in by the status thread's cycles: the CPU and memory figures once
  // a cycle has measured them)
  json info;
  const long long info_end = nowMs() + static_cast<long long>(10000 * quortest::timeScale());
  do {
    info = json::parse(bodyOf(rawExchange("GET /get_robot_info HTTP/1.0\r\n\r\n")), nullptr, false);
    if (info.is_object() && info.contains("cpu_temp") && info.contains("cpu_usage") && info.contains("mem_usage"))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (nowMs() < info_end);
  ASSERT_TRUE(info.is_object());
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_temp", "cpu_usage", "mem_usage", "camera", "camera_service",
                                              "ecm_version", "ethercat", "imu", "lan_index", "mac", "motor_version",
                                              "pms_version", "sn", "software_version"}));

  // Camera commands, then the camera state is checked again.
  EXPECT_EQ(rawExchange(formRequest("/enable_camera", "", cookie)), kOk);
  EXPECT_EQ(rawExchange(formRequest("/disable_camera", "", cookie)), kOk);
  const std::string log = cmdsLog();
  const size_t en = log.find("enable_camera_srv enable\n"), dis = log.find("enable_camera_srv disable\n");
  EXPECT_NE(en, std::string::npos);
  EXPECT_NE(dis, std::string::npos);
  EXPECT_NE(log.find("enable_camera_srv is_running", en), std::string::npos);
  EXPECT_NE(log.find("enable_camera_srv find_camera", dis), std::string::npos);

  // Language: value required.
  EXPECT_EQ(rawExchange(formRequest("/switch_lanuage", formBody("l", ""), cookie)),
            "HTTP/1.0 400\r\nContent-Type: text/plain\r\n\r\nlanuage index not set");

  // Reboot: run once; a failing one is reported.
  EXPECT_EQ(rawExchange(formRequest("/reboot", "", cookie)), kOk);
  std::string after = cmdsLog();
  size_t count = 0;
  for (size_t p = after.find("reboot"); p != std::string::npos; p = after.find("reboot", p + 1)) ++count;
  EXPECT_EQ(count, 1u);
  writeFile(env_.cmds_dir + "/reboot.rc", "1\n");
  EXPECT_EQ(rawExchange(formRequest("/reboot", "", cookie)), "HTTP/1.0 500\r\n\r\nreboot failed");
}

TEST_F(Http, BadCommandLineExitsWithStatus2) {
  launch_test::Child bad({launch_test::binDir() + "/dorvex", "-bogus", "1"}, env_.vars);
  EXPECT_EQ(bad.waitExit(10), 2) << bad.out() << bad.err();
}

}  // namespace
