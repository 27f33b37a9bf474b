// Utilities, password store, token table, path confinement and session ids.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "dorvex/http_server.h"
#include "dorvex/auth.h"
#include "dorvex/config_manager.h"
#include "dorvex/robot_manager.h"
#include "dorvex/utils.h"
#include "dorvex/testing/harness.h"
#include "dorvex/ws_request.h"
#include "quor/os/param.h"
#include "robotkit/imptdata.h"

using namespace dorvex;
using dorvex_test::readFile;
using dorvex_test::runShell;
using dorvex_test::writeFile;

namespace {

mode_t modeOf(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The stored hash checked by Python's hashlib, independently of OpenSSL's use here.
bool pythonVerifies(const std::string& stored, const std::string& password) {
  char tmpl[] = "/tmp/pyref.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  writeFile(dir + "/h", stored);
  writeFile(dir + "/p", password);
  const std::string script =
      "import hashlib,sys\n"
      "s=open(sys.argv[1]).read().split('$'); p=open(sys.argv[2],'rb').read()\n"
      "ok=len(s)==4 and s[0]=='pbkdf2-sha256' and "
      "hashlib.pbkdf2_hmac('sha256',p,bytes.fromhex(s[2]),int(s[1])).hex()==s[3]\n"
      "print('yes' if ok else 'no')\n";
  writeFile(dir + "/v.py", script);
  return runShell("/usr/bin/python3 " + dir + "/v.py " + dir + "/h " + dir + "/p") == "yes\n";
}

std::string storedPasswd() {
  quor::Param p(PasswordStore::passwordFile());
  std::string v;
  p.get("passwd", v);
  return v;
}

}  // namespace

TEST(Utils, SplitStringToLines) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\n\nb", {"a", "", "b"}}, {"a\n", {"a"}}, {"", {}}, {"x\r\ny", {"x\r", "y"}}, {"\n", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(Utils::SplitStringToLines(c.text), c.lines) << c.text;
}

TEST(Utils, SplitStringToMap) {
  const auto m = Utils::SplitStringToMap("k=v\nnone\nk=w\nx=\n", "=");
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"k", "w"}, {"x", ""}}));
  const auto two = Utils::SplitStringToMap("a: b: c\nd:e\n", ": ");
  EXPECT_EQ(two, (std::map<std::string, std::string>{{"a", "b: c"}}));
}

TEST(Utils, ExecuteCmd) {
  std::string out;
  EXPECT_EQ(Utils::ExecuteCmd("printf ''", out), 0);
  EXPECT_EQ(out, "");
  out = "pre:";
  EXPECT_EQ(Utils::ExecuteCmd("printf 'x\\ny\\n'", out), 0);
  EXPECT_EQ(out, "pre:x\ny\n");
  out.clear();
  EXPECT_EQ(Utils::ExecuteCmd("echo failing; exit 3", out), 0);
  EXPECT_EQ(out, "failing\n");
  out.clear();
  EXPECT_EQ(Utils::ExecuteCmd("head -c 5000 /dev/zero | tr '\\0' 'z'", out), 0);
  EXPECT_EQ(out, std::string(5000, 'z'));
  // Only literals convert: a std::string does not compile (checked here).
  static_assert(!std::is_convertible<std::string, CmdLiteral>::value, "literals only");
  static_assert(!std::is_convertible<const char*, CmdLiteral>::value, "literals only");
}

TEST(Utils, GetAndSetConfig) {
  DORVEX_SKIP_UNLESS_ISOLATED();
  dorvex_test::Env env;
  const std::string f = env.scratch + "/c.yaml";
  std::string out = "keep";
  EXPECT_EQ(Utils::GetConfig(f, out), ERR_OPEN_FILE);
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(Utils::GetConfig(env.scratch, out), ERR_OPEN_FILE) << "a folder";
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(Utils::SetConfig(f, ""), 0);
  EXPECT_EQ(Utils::GetConfig(f, out), 0);
  EXPECT_EQ(out, "");
  std::string binary("a\0b\xff\n", 5);
  EXPECT_EQ(Utils::SetConfig(f, binary), 0);
  EXPECT_EQ(readFile(f), binary);
  ::chmod(f.c_str(), 0640);
  EXPECT_EQ(Utils::SetConfig(f, "v: 2\n"), 0);
  EXPECT_EQ(modeOf(f), 0640u) << "mode kept across the replace";
  EXPECT_EQ(Utils::GetConfig(f, out), 0);
  EXPECT_EQ(out, "v: 2\n");
  EXPECT_EQ(Utils::SetConfig(env.scratch + "/missing/x", "a"), ERR_OPEN_FILE);
  // A link as the last component is neither read nor replaced.
  writeFile(env.scratch + "/target", "T");
  ASSERT_EQ(::symlink((env.scratch + "/target").c_str(), (env.scratch + "/link").c_str()), 0);
  EXPECT_EQ(Utils::GetConfig(env.scratch + "/link", out), ERR_OPEN_FILE);
  EXPECT_EQ(Utils::SetConfig(env.scratch + "/link", "x"), ERR_OPEN_FILE);
  EXPECT_EQ(readFile(env.scratch + "/target"), "T");
  // A read-only file system: the write fails and says so; the file is intact.
  const std::string ro = env.scratch + "/ro";
  ::mkdir(ro.c_str(), 0755);
  ASSERT_EQ(::mount("tmpfs", ro.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  writeFile(ro + "/f", "old");
  ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  EXPECT_EQ(Utils::SetConfig(ro + "/f", "new"), ERR_OPEN_FILE);
  EXPECT_EQ(Utils::SetConfig(ro + "/g", "new"), ERR_OPEN_FILE);
  EXPECT_EQ(readFile(ro + "/f"), "old");
  ::umount(ro.c_str());
}

TEST(Utils, ErrMsg) {
  EXPECT_STREQ(Utils::GetErrMsg(0), "success");
  EXPECT_STREQ(Utils::GetErrMsg(1), "open dir fail");
  EXPECT_STREQ(Utils::GetErrMsg(2), "open file fail");
  for (int code : {3, -1}) {
    errno = ENOENT;
    EXPECT_STREQ(Utils::GetErrMsg(code), std::strerror(ENOENT)) << code;
  }
}

TEST(Utils, NetworkInterfacesOfAVethPair) {
  DORVEX_SKIP_UNLESS_ISOLATED();
  // Only loopback so far in this namespace.
  EXPECT_TRUE(Utils::GetLocalNetworkInterfaces().empty());
  // Addresses in this private namespace only; nothing is sent.
  const std::string setup =
      "ip link add dvx0 type veth peer name dvx1 && ip addr add 192.0.2.1/24 dev dvx0 && "
      "ip addr add 192.0.2.9/24 dev dvx0 && ip addr add 198.51.100.7/24 dev dvx1 && "
      "ip addr add 127.0.0.2/8 dev lo && ip link set dvx0 up && ip link set dvx1 up && echo ok";
  ASSERT_EQ(runShell(setup), "ok\n");
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& i : Utils::GetLocalNetworkInterfaces()) got.insert({i.name, i.address});
  // Reference: what ip(8) lists, less 127.0.0.1.
  std::set<std::pair<std::string, std::string>> want;
  std::istringstream in(runShell("ip -4 -o addr show | awk '{split($4,a,\"/\"); print $2, a[1]}'"));
  std::string name, addr;
  while (in >> name >> addr)
    if (addr != "127.0.0.1") want.insert({name, addr});
  EXPECT_EQ(got, want);
  EXPECT_EQ(want.size(), 4u);
  std::vector<std::string> names = Utils::GetNetworkInterfaces();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dvx0", "dvx0", "dvx1"})) << "one record per address, no loopback";
  runShell("ip link del dvx0");
}

class PasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = dorvex_test::skipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    env_.reset(new dorvex_test::Env);
  }
  std::unique_ptr<dorvex_test::Env> env_;
};

TEST_F(PasswordTest, NoFileUsesAGeneratedDefault) {
  ASSERT_TRUE(PasswordStore::init());
  const std::string def_file = env_->etc() + "/dorvex/default_passwd";
  EXPECT_EQ(modeOf(def_file), 0600u);
  std::string def = readFile(def_file);
  ASSERT_EQ(def.size(), 65u);
  def.pop_back();
  EXPECT_TRUE(std::all_of(def.begin(), def.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  EXPECT_EQ(modeOf(PasswordStore::passwordFile()), 0600u);
  const std::string stored = storedPasswd();
  EXPECT_EQ(stored.rfind("pbkdf2-sha256$", 0), 0u);
  EXPECT_EQ(stored.find(def), std::string::npos);
  EXPECT_TRUE(pythonVerifies(stored, def));
  EXPECT_TRUE(PasswordStore::verify(def));
  EXPECT_FALSE(PasswordStore::verify(def.substr(1)));
  EXPECT_FALSE(PasswordStore::verify(""));
}

TEST_F(PasswordTest, DefaultFromTheSettingAndEmptyValue) {
  const std::string def(64, 'a');
  writeFile(env_->scratch + "/dp", def + "\n");
  ::setenv("DORVEX_DEFAULT_PASSWD_FILE", (env_->scratch + "/dp").c_str(), 1);
  writeFile(PasswordStore::passwordFile(), "passwd: \"\"\nkeep: 7\n");
  ::chmod(PasswordStore::passwordFile().c_str(), 0644);
  const bool ok = PasswordStore::init();
  ::unsetenv("DORVEX_DEFAULT_PASSWD_FILE");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(PasswordStore::verify(def));
  EXPECT_TRUE(pythonVerifies(storedPasswd(), def));
  EXPECT_EQ(quor::Param(PasswordStore::passwordFile()).param("keep", 0), 7);
  EXPECT_EQ(modeOf(PasswordStore::passwordFile()), 0600u);
}

TEST_F(PasswordTest, HashedValueIsKeptAndClearTextIsRewritten) {
  const std::string h = PasswordStore::hash("s3cret", 1000);
  writeFile(PasswordStore::passwordFile(), "passwd: \"" + h + "\"\n");
  const std::string before = readFile(PasswordStore::passwordFile());
  ASSERT_TRUE(PasswordStore::init());
  EXPECT_EQ(readFile(PasswordStore::passwordFile()), before);
  EXPECT_TRUE(PasswordStore::verify("s3cret"));
  EXPECT_FALSE(PasswordStore::verify("s3cre"));

  writeFile(PasswordStore::passwordFile(), "other: x\npasswd: clearText-42\n");
  ASSERT_TRUE(PasswordStore::init());
  const std::string file = readFile(PasswordStore::passwordFile());
  EXPECT_EQ(file.find("clearText-42"), std::string::npos);
  EXPECT_TRUE(pythonVerifies(storedPasswd(), "clearText-42"));
  EXPECT_TRUE(PasswordStore::verify("clearText-42"));
  EXPECT_EQ(quor::Param(PasswordStore::passwordFile()).param("other", std::string()), "x");
  // No default password is made when the file holds one.
  EXPECT_NE(::access((env_->etc() + "/dorvex/default_passwd").c_str(), F_OK), 0);
}

TEST_F(PasswordTest, UnparsableFileIsNotOverwritten) {
  writeFile(PasswordStore::passwordFile(), "[1, 2\n");
  EXPECT_FALSE(PasswordStore::init());
  EXPECT_EQ(readFile(PasswordStore::passwordFile()), "[1, 2\n");
}

TEST_F(PasswordTest, StaysPrivateAfterSetSN) {
  ASSERT_TRUE(PasswordStore::init());
  ASSERT_TRUE(PasswordStore::set("n3w"));
  EXPECT_TRUE(PasswordStore::verify("n3w"));
  ASSERT_TRUE(robotkit::ImptData::setSN("PF_KEST1A_0042"));
  EXPECT_EQ(modeOf(PasswordStore::passwordFile()), 0600u);
  EXPECT_EQ(modeOf(env_->data + "/sn.yaml"), 0660u);
}

TEST(Tokens, IssueCheckDropAndExpire) {
  static TokenTable::Clock::time_point fake = TokenTable::Clock::now();
  TokenTable table;
  table.setClock([] { return fake; });
  const std::string first = table.issue();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  EXPECT_TRUE(table.check(first));
  std::string wrong = first;
  wrong[31] = wrong[31] == '0' ? '1' : '0';
  for (const std::string& bad : {wrong, std::string(), first.substr(0, 31), first + "0", std::string(32, '0')})
    EXPECT_FALSE(table.check(bad)) << bad;
  std::set<std::string> seen{first};
  std::string second;
  for (int i = 0; i < 32; ++i) {
    const std::string t = table.issue();
    EXPECT_TRUE(seen.insert(t).second) << "tokens are unique";
    if (i == 0) second = t;
  }
  EXPECT_EQ(table.size(), 32u);
  EXPECT_FALSE(table.check(first)) << "the oldest is dropped";
  EXPECT_TRUE(table.check(second));
  // Idle expiry: a token used within 8 h stays, one idle for 8 h goes.
  fake += std::chrono::hours(7);
  EXPECT_TRUE(table.check(second));
  fake += std::chrono::hours(1) + std::chrono::seconds(1);
  EXPECT_TRUE(table.check(second)) << "used 1 h ago";
  EXPECT_EQ(table.size(), 1u);
  fake += std::chrono::hours(8);
  EXPECT_FALSE(table.check(second));
}

TEST(Tokens, FromHeaders) {
  struct Case {
    const char* cookie;
    const char* auth;
    const char* token;
  };
  const Case cases[] = {
      {"", "Bearer abc", "abc"},
      {"dorvex_session=xyz", "", "xyz"},
      {"a=1; dorvex_session=xyz; b=2", "", "xyz"},
      {"xdorvex_session=no", "", ""},
      {"", "Basic abc", ""},
      {"dorvex_session=c", "Bearer b", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenFromHeaders(c.cookie, c.auth), c.token) << c.cookie << "|" << c.auth;
}

TEST(Confine, PathTable) {
  DORVEX_SKIP_UNLESS_ISOLATED();
  dorvex_test::Env env;
  ::mkdir((env.etc() + "/sub").c_str(), 0755);
  ::mkdir((env.etc() + "/dorvex").c_str(), 0755);
  writeFile(env.etc() + "/a.yaml", "a");
  writeFile(env.etc() + "/dorvex/default_passwd", std::string(64, 'b'));
  writeFile(env.data + "/.robot.yaml", "passwd: x\n");
  ASSERT_EQ(::symlink("/etc", (env.etc() + "/out").c_str()), 0);
  ASSERT_EQ(::symlink(env.scratch.c_str(), (env.data + "/scratchlink").c_str()), 0);
  ASSERT_EQ(::symlink((env.etc() + "/sub").c_str(), (env.etc() + "/inlink").c_str()), 0);
  struct Case {
    std::string path;
    bool folder;
    std::string want;  // empty: refused
  };
  const std::string etc = env.etc();
  const Case cases[] = {
      {etc + "/a.yaml", false, etc + "/a.yaml"},
      {etc + "/new.yaml", false, etc + "/new.yaml"},
      {etc + "/sub/../a.yaml", false, etc + "/a.yaml"},
      {etc + "/inlink/x.yaml", false, etc + "/sub/x.yaml"},
      {etc, true, etc},
      {etc + "/sub/", true, etc + "/sub"},
      {env.data, true, env.data},
      {etc + "/../x.yaml", false, ""},
      {etc + "/../../../etc/passwd", false, ""},
      {etc + "/out/passwd", false, ""},
      {etc + "/out", true, ""},
      {env.data + "/scratchlink/f", false, ""},
      {env.data + "/.robot.yaml", false, ""},
      {env.data + "/sub/../.robot.yaml", false, ""},
      {etc + "/dorvex/default_passwd", false, ""},
      {etc + "/dorvex/./default_passwd", false, ""},
      {"/", true, ""},
      {"/etc/hostname", false, ""},
      {env.scratch + "/f", false, ""},
      {"", false, ""},
      {etc + "/..", false, ""},
  };
  for (const auto& c : cases) {
    std::string got;
    const bool ok = ConfigManager::confine(c.path, c.folder, got);
    EXPECT_EQ(ok ? got : std::string(), c.want) << c.path;
  }
  // Relative paths start at the working folder.
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(::chdir((etc + "/sub").c_str()), 0);
  std::string got;
  EXPECT_TRUE(ConfigManager::confine("../a.yaml", false, got));
  EXPECT_EQ(got, etc + "/a.yaml");
  EXPECT_FALSE(ConfigManager::confine("../../x", false, got));
  EXPECT_FALSE(ConfigManager::confine("../dorvex/default_passwd", false, got));
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST(Sessions, SidWrapsAfter100000001) {
  RobotManager& m = RobotManager::getInstance();
  m.setSidCounter(0);
  EXPECT_EQ(m.nextSid(), 1);
  EXPECT_EQ(m.nextSid(), 2);
  m.setSidCounter(100000000);
  EXPECT_EQ(m.nextSid(), 100000001);
  EXPECT_EQ(m.nextSid(), 1);
  EXPECT_EQ(m.nextSid(), 2);
}

TEST(HttpValues, KeyValueSearchStaysWithinTheOfferedBytes) {
  using dorvex::http_server::find_key_value;
  using dorvex::http_server::get_key_value;
  struct Case {
    std::string content;
    size_t len;
    const char* key;
    const char* end;
    std::string value;
  };
  const std::string form = "--b\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\nVAL\r\n--b--\r\n";
  const std::vector<Case> cases = {
      {form, form.size(), "\r\n\r\n", "\r\n--", "VAL"},
      {form, form.find("VAL") + 4, "\r\n\r\n", "\r\n--", ""},  // end mark beyond the offered bytes
      {"no empty line", 13, "\r\n\r\n", "\r\n--", ""},
      {"h\r\n\r\nrest", 9, "\r\n\r\n", nullptr, "rest"},
      {std::string("h\r\n\r\na\0b\r\n--", 12), 12, "\r\n\r\n", "\r\n--", "a"},
      {"h\r\n\r\n\r\n--", 9, "\r\n\r\n", "\r\n--", ""},
      {"filename=\"../x.bin\"", 19, "filename=\"", "\"", "../x.bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_key_value(c.content.data(), c.len, c.key, c.end), c.value) << c.content;
    const char* start = nullptr;
    const int n = find_key_value(&start, c.content.data(), c.len, c.key, c.end);
    EXPECT_EQ(n > 0 ? std::string(start, static_cast<size_t>(n)) : std::string(), c.value) << c.content;
  }
  EXPECT_EQ(get_key_value(nullptr, 0, "k", nullptr), "");
}

TEST(HttpValues, HeaderFieldsOfAnUpload) {
  using namespace dorvex::http_server;
  const std::pair<const char*, const char*> boundaries[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"multipart/form-data; boundary=\"a b;c\"; charset=x", "a b;c"},
      {"multipart/form-data; boundary=\"open", ""},
      {"multipart/form-data; boundary=xyz ; charset=utf-8", "xyz"},
      {"text/plain", ""},
  };
  for (const auto& b : boundaries) EXPECT_EQ(form_boundary(b.first), b.second) << b.first;
  EXPECT_EQ(form_boundary(nullptr), "");
  const std::pair<const char*, uint64_t> lengths[] = {
      {"1234", 1234}, {"12ab", 12}, {"", 0}, {"-5", 0}, {"18446744073709551615", UINT64_MAX},
      {"99999999999999999999999", UINT64_MAX},
  };
  for (const auto& l : lengths) EXPECT_EQ(content_length_of(l.first), l.second) << l.first;
  const std::pair<std::string, std::string> names[] = {
      {"form-data; name=\"file\"; filename=\"pack.tar\"", "pack.tar"},
      {"filename=\"../../etc/passwd\"", "passwd"},
      {"filename=\"a/..\"", ""},
      {"filename=\".\"", ""},
      {"filename=\"\"", ""},
      {"name=\"file\"", ""},
      {"filename=\"unclosed", ""},
  };
  for (const auto& n : names) EXPECT_EQ(form_file_name(n.first.data(), n.first.size()), n.second) << n.first;
}

TEST(WebsocketRequests, ApiEnvelopeAndConsoleSid) {
  struct Case {
    std::string text;
    int outcome;  // 1 a request, 0 no envelope, -1 throws
    const char* title;
    long timestamp;
  } cases[] = {
      {R"({"accid":"A","title":"request_sid","guid":"g","timestamp":12.7,"data":{}})", 1, "request_sid", 12},
      {R"({"title":"request_sid","guid":"g","timestamp":1,"data":{}})", 0, "", 0},
      {R"({"accid":"A","title":"request_sid","guid":"g","timestamp":1e300,"data":{}})", -1, "", 0},
      {R"({"accid":"A","title":7,"guid":"g","timestamp":1,"data":{}})", -1, "", 0},
      {R"({"accid":"A","title":"t","guid":"g","timestamp":1,"data":{}} trailing)", 1, "t", 1},
      {"", 0, "", 0},
      {"{\"accid\":", 0, "", 0},
  };
  for (const auto& c : cases) {
    dorvex::ApiRequest req;
    std::string why;
    int outcome = -1;
    try {
      outcome = dorvex::parseApiRequest(c.text, &req, &why) ? 1 : 0;
    } catch (const std::exception&) {
    }
    EXPECT_EQ(outcome, c.outcome) << c.text;
    if (outcome == 1) {
      EXPECT_EQ(req.title, c.title);
      EXPECT_EQ(req.timestamp, c.timestamp);
    }
  }
  EXPECT_EQ(dorvex::apiRoute("request_config_get"), dorvex::ApiRoute::kConfig);
  EXPECT_EQ(dorvex::apiRoute("x_request_operation"), dorvex::ApiRoute::kOperation);
  EXPECT_EQ(dorvex::apiRoute("request_si"), dorvex::ApiRoute::kUnknown);
  EXPECT_EQ(dorvex::apiResponseTitle("request_config_get"), "response_config_get");
  EXPECT_EQ(dorvex::apiResponseTitle("short"), "response_");
  const std::pair<std::string, int> sids[] = {{" 42", 42}, {"-2147483648", INT32_MIN}, {"+7x", 7}, {"", 0}};
  for (const auto& c : sids) {
    int sid = -1;
    EXPECT_TRUE(dorvex::parseSid(c.first.data(), c.first.size(), &sid)) << c.first;
    EXPECT_EQ(sid, c.second) << c.first;
  }
  for (const std::string bad : {"2147483648", "-2147483649", "99999999999"}) {
    int sid = 5;
    EXPECT_FALSE(dorvex::parseSid(bad.data(), bad.size(), &sid)) << bad;
    EXPECT_EQ(sid, 5);
  }
}

namespace {

// Failed logins per address: the tenth within a minute locks that address
// only, until its oldest failure is a minute old; many failures from many
// addresses slow every failure, and past the overall bound lock every one.
TEST(LoginGuard, FailuresLockTheirAddressOnly) {
  using dorvex::LoginGuard;
  using std::chrono::seconds;
  LoginGuard& g = LoginGuard::instance();
  g.clear();
  const auto t0 = LoginGuard::Clock::now();
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(g.lockedFor("10.0.0.1", t0 + seconds(i)), 0) << i;
    EXPECT_EQ(g.fail("10.0.0.1", t0 + seconds(i)), LoginGuard::kHold);
  }
  EXPECT_EQ(g.lockedFor("10.0.0.1", t0 + seconds(9)), 0);
  g.fail("10.0.0.1", t0 + seconds(9));
  const struct {
    const char* address;
    int at_s;
    long locked_s;
  } rows[] = {
      {"10.0.0.1", 9, 51},   // the oldest failure (t0) is a minute old at 60 s
      {"10.0.0.1", 59, 1},
      {"10.0.0.2", 10, 0},   // another address
      {"", 10, 0},
      {"10.0.0.1", 60, 0},   // the first failure is gone: nine left
  };
  for (const auto& r : rows) EXPECT_EQ(g.lockedFor(r.address, t0 + seconds(r.at_s)), r.locked_s) << r.address << r.at_s;

  // Past the global ceiling failures are held longer; no other address locks.
  g.clear();
  for (size_t i = 0; i < LoginGuard::kGlobal; ++i)
    EXPECT_EQ(g.fail("10.1.0." + std::to_string(i), t0), LoginGuard::kHold);
  EXPECT_EQ(g.fail("10.2.0.1", t0), LoginGuard::kSlowHold);
  EXPECT_EQ(g.lockedFor("10.2.0.2", t0), 0);
  EXPECT_EQ(g.fail("10.2.0.1", t0 + seconds(61)), LoginGuard::kHold);

  // However many addresses guess, at most kGlobalMax guesses a minute are
  // checked: then every address waits for the oldest to be a minute old.
  g.clear();
  for (size_t i = 0; i < LoginGuard::kGlobalMax; ++i) {
    const std::string address = "10.3.0." + std::to_string(i);
    EXPECT_EQ(g.lockedFor(address, t0 + seconds(i / 10)), 0) << i;
    g.fail(address, t0 + seconds(i / 10));
  }
  EXPECT_EQ(g.lockedFor("10.4.0.1", t0 + seconds(10)), 50);
  EXPECT_EQ(g.lockedFor("", t0 + seconds(59)), 1);
  // The first ten are a minute old: ten more may be checked.
  EXPECT_EQ(g.lockedFor("10.4.0.1", t0 + seconds(60)), 0);
  g.clear();
}

}  // namespace
