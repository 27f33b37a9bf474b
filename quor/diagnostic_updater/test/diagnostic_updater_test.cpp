#include "quor/diagnostic_updater/diagnostic_updater.h"

#include <gtest/gtest.h>
#include <quor_msgs/Log.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>
#include "quor/testing/proc.h"

namespace {

using quor::diagnostic_msgs::DiagnosticArray;
using quor::diagnostic_updater::DiagnosticStatusWrapper;
using quor::diagnostic_updater::Updater;
using namespace std::chrono_literals;

class Reports {
 public:
  void push(const DiagnosticArray& m) {
    std::lock_guard<std::mutex> lock(m_);
    items_.push_back(m);
    cv_.notify_all();
  }
  bool wait(size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, 2s, [&] { return items_.size() >= n; });
  }
  std::vector<DiagnosticArray> items() {
    std::lock_guard<std::mutex> lock(m_);
    return items_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_);
    items_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<DiagnosticArray> items_;
};

Reports reports;
quor::Subscriber<DiagnosticArray>* sub = nullptr;

// Log lines of this process, as the log console sees them on "/quorout".
std::mutex log_mutex;
std::vector<std::string> log_lines;
quor::Subscriber<quor::quor_msgs::Log>* log_sub = nullptr;

size_t logCount(const std::string& text) {
  std::lock_guard<std::mutex> lock(log_mutex);
  size_t n = 0;
  for (const auto& l : log_lines) n += l.find(text) != std::string::npos;
  return n;
}

class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto dir = std::filesystem::temp_directory_path() / ("diag_updater_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    setenv("QUOR_RUNTIME_DIR", dir.c_str(), 1);
    quor::init("updater_node", {}, 0, "127.0.0.1", true);
    sub = new quor::Subscriber<DiagnosticArray>(
        "/diagnostics", [](const DiagnosticArray& m) { reports.push(m); });
    quor::nh()->subscribe(*sub, false, true, 100);
    log_sub = new quor::Subscriber<quor::quor_msgs::Log>("/quorout", [](const quor::quor_msgs::Log& m) {
      std::lock_guard<std::mutex> lock(log_mutex);
      log_lines.push_back(m.msg);
    });
    quor::nh()->subscribe(*log_sub, false, true, 1000);
  }
  void SetUp() override { reports.clear(); }
};

struct Task {
  int calls = 0;
  void ok(DiagnosticStatusWrapper& s) {
    ++calls;
    s.summary(0, "fine");
    s.add("count", static_cast<double>(calls));
    s.add("ratio", 1.0 / 3.0);
  }
  void silent(DiagnosticStatusWrapper&) { ++calls; }
};

TEST_F(UpdaterTest, RegisteringTaskAnnouncesStartUp) {
  Updater up;
  Task t;
  up.add("Driver", &t, &Task::ok);
  ASSERT_TRUE(reports.wait(1));
  auto got = reports.items();
  ASSERT_EQ(got[0].status.size(), 1u);
  EXPECT_EQ(got[0].status[0].name, "updater_node: Driver");
  EXPECT_EQ(got[0].status[0].level, 0);
  EXPECT_EQ(got[0].status[0].message, "Node starting up");
  EXPECT_TRUE(got[0].status[0].values.empty());
  EXPECT_EQ(t.calls, 0);
}

TEST_F(UpdaterTest, ForcedReportRunsTasksInOrderWithDefaults) {
  Updater up;
  up.setHardwareID("none");
  Task a, b;
  up.add("A", &a, &Task::ok);
  up.add("B", &b, &Task::silent);
  ASSERT_TRUE(reports.wait(2));
  reports.clear();
  up.force_update();
  up.force_update();
  ASSERT_TRUE(reports.wait(2));
  auto got = reports.items();
  ASSERT_EQ(got[0].status.size(), 2u);
  EXPECT_EQ(got[0].status[0].name, "updater_node: A");
  EXPECT_EQ(got[0].status[0].hardware_id, "none");
  ASSERT_EQ(got[0].status[0].values.size(), 2u);
  EXPECT_EQ(got[0].status[0].values[0].key, "count");
  EXPECT_EQ(got[0].status[0].values[0].value, "1");
  EXPECT_EQ(got[0].status[0].values[1].value, "0.333333");
  EXPECT_EQ(got[0].status[1].name, "updater_node: B");
  EXPECT_EQ(got[0].status[1].level, 2);
  EXPECT_EQ(got[0].status[1].message, "No message was set");
  EXPECT_EQ(got[1].status[0].values[0].value, "2");
}

TEST_F(UpdaterTest, PeriodicCheckWaitsForThePeriod) {
  Updater up;
  Task t;
  up.add("T", &t, &Task::ok);
  up.update();
  EXPECT_EQ(t.calls, 0) << "the first report is one period after construction";
  up.force_update();
  EXPECT_EQ(t.calls, 1);
  up.update();
  EXPECT_EQ(t.calls, 1) << "a forced report pushes the next one a period away";
  std::this_thread::sleep_for(1050ms);
  up.update();
  EXPECT_EQ(t.calls, 2);
}

TEST_F(UpdaterTest, MissingHardwareIdWarnedOnceWhenAllTasksAreOk) {
  const std::string warning = "diagnostic_updater: No HW_ID was set.";
  const size_t before = logCount(warning);
  {
    Updater up;
    Task bad;
    up.add("Silent", &bad, &Task::silent);
    up.force_update();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(logCount(warning), before) << "not while a task reports a fault";
  }
  {
    Updater up;
    Task t;
    up.add("T", &t, &Task::ok);
    up.force_update();
    up.force_update();
    quortest::waitUntil([&] { return logCount(warning) != before; }, 1.0, 20ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(logCount(warning), before + 1);
  }
  {
    Updater up;
    up.setHardwareID("none");
    Task t;
    up.add("T", &t, &Task::ok);
    up.force_update();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(logCount(warning), before + 1) << "\"none\" is a hardware id";
  }
}

TEST_F(UpdaterTest, NoReportOnceTheNodeShutsDown) {
  Updater up;
  Task t;
  up.add("T", &t, &Task::ok);
  ASSERT_TRUE(reports.wait(1));
  quor::shutdown();
  up.force_update();
  EXPECT_EQ(t.calls, 0);
}

}  // namespace
