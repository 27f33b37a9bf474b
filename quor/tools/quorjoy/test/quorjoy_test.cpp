// Drives the real quorjoy against the simulated gamepad and watches what it
// publishes, as the behaviour tree or an operator console would.
#include <diagnostic_msgs/DiagnosticArray.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sensor_msgs/Joy.h>
#include <sensor_msgs/JoyFeedbackArray.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quor/os/quor.h"
#include "quor/testing/proc.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string bin(const std::string& name) {
  const char* dir = getenv("QUOR_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/bin/" + name;
}

// A child process with its standard input, and its output collected.
class Child {
 public:
  // `before_exec` runs in the child just before exec (async-signal-safe calls only).
  Child(const std::vector<std::string>& argv, const std::string& log_path, bool pipe_stdin,
        void (*before_exec)() = nullptr) {
    int in[2] = {-1, -1};
    if (pipe_stdin && pipe(in) != 0) abort();
    int out[2];
    if (pipe(out) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) {
      if (pipe_stdin) {
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
      }
      int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      if (before_exec) before_exec();
      execv(args[0], args.data());
      _exit(127);
    }
    if (pipe_stdin) {
      close(in[0]);
      in_ = fdopen(in[1], "w");
    }
    close(out[1]);
    out_fd_ = out[0];
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(out_fd_, buf, sizeof(buf))) > 0) {
        std::lock_guard<std::mutex> lock(m_);
        output_.append(buf, n);
        cv_.notify_all();
      }
    });
  }

  ~Child() {
    stop(SIGKILL);
    if (in_) fclose(in_);
    if (reader_.joinable()) reader_.join();
    close(out_fd_);
  }

  void send(const std::string& line) {
    fprintf(in_, "%s\n", line.c_str());
    fflush(in_);
  }

  // Waits until the output holds text; returns the line that holds it.
  std::string waitFor(const std::string& text, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock<std::mutex> lock(m_);
    std::string found;
    cv_.wait_for(lock, quortest::scaled(timeout.count() / 1000.0), [&] {
      auto pos = output_.find(text, scanned_);
      if (pos == std::string::npos) return false;
      auto start = output_.rfind('\n', pos);
      start = start == std::string::npos ? 0 : start + 1;
      auto end = output_.find('\n', pos);
      found = output_.substr(start, end - start);
      scanned_ = end == std::string::npos ? output_.size() : end;
      return true;
    });
    return found;
  }

  pid_t pid() const { return pid_; }

  int stop(int sig) {
    if (pid_ <= 0) return status_;
    kill(pid_, sig);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = status;
        return status;
      }
      std::this_thread::sleep_for(50ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = status;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  FILE* in_ = nullptr;
  int out_fd_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string output_;
  size_t scanned_ = 0;
};

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

template <class T>
class Inbox {
 public:
  void push(const T& m) {
    std::lock_guard<std::mutex> lock(m_);
    items_.push_back(m);
    cv_.notify_all();
  }
  // Waits for at least n messages in total.
  bool waitCount(size_t n, std::chrono::milliseconds timeout = 3000ms) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
  }
  std::vector<T> items() {
    std::lock_guard<std::mutex> lock(m_);
    return items_;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(m_);
    return items_.size();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_);
    items_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

class QuorjoyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("quorjoy_test_" + std::to_string(getpid()));
    fs::create_directories(root_ / "etc" / "quorjoy");
    fs::create_directories(root_ / "run");
    setenv("QUOR_ROOT", root_.c_str(), 1);
    setenv("QUOR_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    quor::init("quorjoy_test", {}, 0, "127.0.0.1", true);
    joy_sub_ = new quor::Subscriber<quor::sensor_msgs::Joy>(
        "/joystick", [](const quor::sensor_msgs::Joy& m) { joys_.push(m); });
    quor::nh()->subscribe(*joy_sub_, false, true, 1000);
    diag_sub_ = new quor::Subscriber<quor::diagnostic_msgs::DiagnosticArray>(
        "/diagnostics", [](const quor::diagnostic_msgs::DiagnosticArray& m) { diags_.push(m); });
    quor::nh()->subscribe(*diag_sub_, false, true, 1000);
    feedback_pub_ = new quor::Publisher("/joy/set_feedback", quor::sensor_msgs::JoyFeedbackArray());
    quor::nh()->advertise(*feedback_pub_, false, 10);
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void SetUp() override {
    dir_ = root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
    joys_.clear();
    diags_.clear();
  }

  void TearDown() override {
    joy_.reset();
    pad_.reset();
  }

  // Starts the gamepad, writes the configuration and starts quorjoy.
  void start(const std::string& extra_config, bool with_ff = false, void (*joy_before_exec)() = nullptr) {
    std::vector<std::string> args = {bin("gamepad_sim"), "--link", (dir_ / "js0").string()};
    if (with_ff) {
      args.push_back("--ff");
      args.push_back((dir_ / "ff0").string());
    }
    pad_ = std::make_unique<Child>(args, (dir_ / "pad.log").string(), true);
    std::string ffdev;
    if (with_ff) {
      std::string line = pad_->waitFor("ffdev ");
      ASSERT_FALSE(line.empty());
      ffdev = line.substr(6);
    }
    ASSERT_FALSE(pad_->waitFor("ready").empty());
    std::ofstream cfg(root_ / "etc" / "quorjoy" / "joy.yaml");
    cfg << "dev: " << (dir_ / "js0").string() << "\n";
    cfg << "dev_ff: \"" << ffdev << "\"\n";
    cfg << extra_config;
    cfg.close();
    log_ = (dir_ / "quorjoy.log").string();
    joy_ = std::make_unique<Child>(std::vector<std::string>{bin("quorjoy")}, log_, false, joy_before_exec);
    ASSERT_TRUE(waitLog("Opened joystick"));
    // Let discovery connect us before the first event matters.
    quortest::waitUntil([] { return joy_sub_ != nullptr && joinedJoy(); }, 2.0, 20ms);
  }

  static bool joinedJoy() { return joy_sub_->getCount() >= 0; }

  bool waitLog(const std::string& text, int count = 1, std::chrono::milliseconds t = 5000ms) {
    auto end = quortest::deadline(t.count() / 1000.0);
    while (std::chrono::steady_clock::now() < end) {
      if (countOf(readFile(log_), text) >= static_cast<size_t>(count)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static fs::path root_;
  static Inbox<quor::sensor_msgs::Joy> joys_;
  static Inbox<quor::diagnostic_msgs::DiagnosticArray> diags_;
  static quor::Subscriber<quor::sensor_msgs::Joy>* joy_sub_;
  static quor::Subscriber<quor::diagnostic_msgs::DiagnosticArray>* diag_sub_;
  static quor::Publisher* feedback_pub_;
  fs::path dir_;
  std::string log_;
  std::unique_ptr<Child> pad_;
  std::unique_ptr<Child> joy_;
};

fs::path QuorjoyTest::root_;
Inbox<quor::sensor_msgs::Joy> QuorjoyTest::joys_;
Inbox<quor::diagnostic_msgs::DiagnosticArray> QuorjoyTest::diags_;
quor::Subscriber<quor::sensor_msgs::Joy>* QuorjoyTest::joy_sub_ = nullptr;
quor::Subscriber<quor::diagnostic_msgs::DiagnosticArray>* QuorjoyTest::diag_sub_ = nullptr;
quor::Publisher* QuorjoyTest::feedback_pub_ = nullptr;

TEST_F(QuorjoyTest, InitialBurstCoalescedThenButtonsAndAxesMapped) {
  start("");
  pad_->send("init 4 3");
  ASSERT_TRUE(joys_.waitCount(1));
  std::this_thread::sleep_for(200ms);
  auto first = joys_.items();
  ASSERT_EQ(first.size(), 1u) << "the initial-state burst must come as one message";
  EXPECT_EQ(first[0].buttons.size(), 4u);
  EXPECT_EQ(first[0].axes.size(), 3u);
  EXPECT_EQ(first[0].header.frame_id, (dir_ / "js0").string());
  for (float a : first[0].axes) EXPECT_EQ(a, 0.0f);

  pad_->send("button 2 1");
  ASSERT_TRUE(joys_.waitCount(2));
  EXPECT_EQ(joys_.items()[1].buttons[2], 1);

  struct AxisCase {
    int raw;
    float expected;
  } cases[] = {{32767, -1.0f}, {-32767, 1.0f}, {1638, 0.0f}, {-1638, 0.0f}, {0, 0.0f},
               {16384, static_cast<float>(-(16384 - 1638.35) / 0.95 / 32767)}};
  size_t seen = joys_.size();
  for (const auto& c : cases) {
    pad_->send("axis 1 " + std::to_string(c.raw));
    ASSERT_TRUE(joys_.waitCount(seen + 1)) << c.raw;
    seen = joys_.size();
    EXPECT_NEAR(joys_.items().back().axes[1], c.expected, 1e-6) << "raw " << c.raw;
  }
}

TEST_F(QuorjoyTest, StickyButtonsToggleOnPress) {
  start("sticky_buttons: true\n");
  pad_->send("button 0 1");
  ASSERT_TRUE(joys_.waitCount(1));
  pad_->send("button 0 0");
  ASSERT_TRUE(joys_.waitCount(2));
  pad_->send("button 0 1");
  ASSERT_TRUE(joys_.waitCount(3));
  auto got = joys_.items();
  EXPECT_EQ(got[0].buttons[0], 1);
  EXPECT_EQ(got[1].buttons[0], 1);
  EXPECT_EQ(got[2].buttons[0], 0);
}

TEST_F(QuorjoyTest, AutorepeatRepublishesWhileIdle) {
  start("autorepeat_rate: 10\n");
  pad_->send("button 1 1");
  ASSERT_TRUE(joys_.waitCount(1));
  std::this_thread::sleep_for(1050ms);
  size_t n = joys_.size();
  EXPECT_GE(n, 8u);
  EXPECT_LE(n, 13u);
  for (const auto& m : joys_.items()) EXPECT_EQ(m.buttons[1], 1);
}

TEST_F(QuorjoyTest, NoAutorepeatMeansSilenceWhileIdle) {
  start("");
  pad_->send("button 1 1");
  ASSERT_TRUE(joys_.waitCount(1));
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(joys_.size(), 1u);
}

TEST_F(QuorjoyTest, UnplugAndReplugLogsOnceAndStartsEmpty) {
  start("");
  pad_->send("init 6 2");
  ASSERT_TRUE(joys_.waitCount(1));
  pad_->send("unplug");
  ASSERT_TRUE(waitLog("Connection to joystick device lost unexpectedly. Will reopen."));
  ASSERT_TRUE(waitLog("Couldn't open joystick " + (dir_ / "js0").string() +
                      ". Will retry every second."));
  std::this_thread::sleep_for(2500ms);
  std::string log = readFile(log_);
  EXPECT_EQ(countOf(log, "Connection to joystick device lost unexpectedly"), 1u);
  EXPECT_EQ(countOf(log, "Couldn't open joystick"), 1u) << "retries must be silent";

  joys_.clear();
  pad_->send("replug");
  ASSERT_TRUE(waitLog("Opened joystick", 2, 3000ms));
  pad_->send("button 1 1");
  ASSERT_TRUE(joys_.waitCount(1));
  EXPECT_EQ(joys_.items()[0].buttons.size(), 2u) << "the message is rebuilt after reconnecting";
}

TEST_F(QuorjoyTest, DeadzoneCorrectionsAreWarned) {
  struct Case {
    std::string value;
    std::string warning;
    int probe;        // raw value that must still read 0
    int probe_live;   // raw value that must read non-zero
  } cases[] = {
      {"1638", "deadzone greater than 1 was requested", 1638, 1700},
      {"0.95", "deadzone (0.950000) greater than 0.9, setting it to 0.9", 29490, 29500},
      {"-0.1", "deadzone_ (-0.100000) less than 0, setting to 0.", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    joys_.clear();
    start("deadzone: " + c.value + "\n");
    EXPECT_TRUE(waitLog(c.warning));
    pad_->send("axis 0 " + std::to_string(c.probe));
    ASSERT_TRUE(joys_.waitCount(1));
    EXPECT_EQ(joys_.items().back().axes[0], 0.0f);
    pad_->send("axis 0 " + std::to_string(c.probe_live));
    ASSERT_TRUE(joys_.waitCount(2));
    EXPECT_NE(joys_.items().back().axes[0], 0.0f);
    joy_.reset();
    pad_.reset();
  }
}

TEST_F(QuorjoyTest, RumbleReachesForceFeedbackDevice) {
  start("", true);
  // Full gain first.
  ASSERT_FALSE(pad_->waitFor("ff " + std::to_string(EV_FF) + " " + std::to_string(FF_GAIN) +
                             " 65535").empty());
  quor::sensor_msgs::JoyFeedbackArray fb;
  fb.array.resize(1);
  fb.array[0].type = 1;
  fb.array[0].id = 0;
  fb.array[0].intensity = 0.5f;
  quortest::waitUntil([&] { return feedback_pub_->getNumSubscribers() >= 1; }, 1.0, 20ms);
  feedback_pub_->publish(fb);
  pad_->send("button 0 1");
  // The event loop plays the effect on each pass: an EV_FF record with value 1
  // whose code is the effect id (a pseudo-terminal takes no upload, so -1).
  EXPECT_FALSE(pad_->waitFor("ff " + std::to_string(EV_FF) + " 65535 1").empty());
}

TEST_F(QuorjoyTest, DiagnosticsOncePerSecondWithNamesAndValues) {
  start("");
  diags_.clear();
  ASSERT_TRUE(diags_.waitCount(2, 3000ms));
  auto reports = diags_.items();
  const auto& st = reports.back().status;
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].name, "quorjoy: Joystick Driver Status");
  EXPECT_EQ(st[0].level, 0);
  EXPECT_EQ(st[0].message, "OK");
  EXPECT_EQ(st[0].hardware_id, "none");
  std::vector<std::string> keys;
  for (const auto& kv : st[0].values) keys.push_back(kv.key);
  std::vector<std::string> expected = {"topic",
                                       "device",
                                       "device name",
                                       "dead zone",
                                       "autorepeat rate (Hz)",
                                       "coalesce interval (s)",
                                       "recent joystick event rate (Hz)",
                                       "recent publication rate (Hz)",
                                       "subscribers",
                                       "default trig val",
                                       "sticky buttons"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(st[0].values[0].value, "/joystick");
  EXPECT_EQ(st[0].values[3].value, "0.05");
  EXPECT_EQ(st[0].values[9].value, "False");

  pad_->send("unplug");
  ASSERT_TRUE(waitLog("Couldn't open joystick"));
  diags_.clear();
  ASSERT_TRUE(diags_.waitCount(1, 3000ms));
  EXPECT_EQ(diags_.items().back().status[0].level, 2);
  EXPECT_EQ(diags_.items().back().status[0].message, "Joystick not open.");
}

// Run in quorjoy's child before exec: descriptors 3 to 1100 stay taken (by
// /dev/null) across exec, so quorjoy opens the device above them, as in a
// node linked to many peers (one inbox descriptor per remote subscriber).
constexpr int kHeldDescriptors = 1100;
void holdLowDescriptors() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < kHeldDescriptors + 256) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, kHeldDescriptors + 256);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return;
  for (int fd = 3; fd <= kHeldDescriptors; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (fd != null && (flags < 0 || (flags & FD_CLOEXEC))) dup2(null, fd);  // free, or gone at exec
  }
}

// The highest descriptor `pid` has open that names `target`, or -1.
int descriptorOf(pid_t pid, const std::string& target) {
  int best = -1;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    if (fs::read_symlink(e.path(), lec).string() == target) best = std::max(best, std::stoi(e.path().filename()));
  }
  return best;
}

TEST_F(QuorjoyTest, DeviceAboveDescriptor1023StillReadsEvents) {
  start("", false, holdLowDescriptors);
  const int fd = descriptorOf(joy_->pid(), fs::canonical(dir_ / "js0").string());
  ASSERT_GT(fd, 1024) << "the device should lie above the descriptors held for quorjoy";
  pad_->send("button 3 1");
  ASSERT_TRUE(joys_.waitCount(1));
  EXPECT_EQ(joys_.items()[0].buttons.at(3), 1);
  pad_->send("axis 0 32767");
  ASSERT_TRUE(joys_.waitCount(2));
  EXPECT_NEAR(joys_.items()[1].axes.at(0), -1.0f, 1e-6);
}

TEST_F(QuorjoyTest, SigtermEndsWithStatusZero) {
  start("");
  int status = joy_->stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(waitLog("joy_node shut down."));
}

}  // namespace
