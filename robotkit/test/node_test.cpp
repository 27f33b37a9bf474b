// Logger records and diagnostics between real node processes, each test in
// its own runtime folder of the middleware.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <quor_msgs/Log.h>

#include "quor/os/quor.h"
#include "quor/testing/proc.h"
#include "robotkit/test/child.h"

namespace {

std::string probe() { return rktest::binDir() + "/robotkit_probe"; }

struct Delivery {
  std::string name;
  int code = 0;
  int level = 0;
  std::string frame;
  long at_ms = 0;
};

struct Expected {
  std::string name;
  int code;
  long at_ms;
};

// Starts publisher and subscriber probes on one private graph, plays the
// schedule and collects what the subscription delivers.
class DiagExchange {
 public:
  DiagExchange(const std::vector<std::string>& schedule, long run_ms) : run_ms_(run_ms) {
    env_["QUOR_RUNTIME_DIR"] = dir_.path();
    std::vector<std::string> pub_args{probe(), "diagpub", "diag_pub"};
    pub_args.insert(pub_args.end(), schedule.begin(), schedule.end());
    pub_ = std::make_unique<rktest::Child>(pub_args, env_);
  }

  // Starts the subscriber, hands its window start to the publisher.
  bool start() {
    sub_ = std::make_unique<rktest::Child>(std::vector<std::string>{probe(), "diagsub", "diag_sub"}, env_);
    std::string line;
    if (!sub_->readLine(line, 5000) || line.rfind("t0 ", 0) != 0) return false;
    pub_->write(line + "\n");
    started_ = std::chrono::steady_clock::now();
    return true;
  }

  // What the subscription delivers: until `want` deliveries have come and the
  // schedule's time is over (so a surplus one had its chance), or until the
  // bound a loaded machine needs. The exchanges run at once and are collected
  // one after the other, so what came meanwhile is read even past the bound.
  std::vector<Delivery> collect(size_t want) {
    using std::chrono::milliseconds;
    std::vector<Delivery> got;
    const auto quiet = started_ + milliseconds(run_ms_);
    const auto bound = started_ + milliseconds(static_cast<long>(run_ms_ * quortest::timeScale()));
    std::string line;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (got.size() >= want && now >= quiet) break;
      const long left =
          std::chrono::duration_cast<milliseconds>((got.size() >= want ? quiet : bound) - now).count();
      if (!sub_->readLine(line, static_cast<int>(std::max(left, 1L)))) break;
      std::istringstream in(line);
      std::string word;
      Delivery d;
      in >> word >> d.name >> d.code >> d.level >> d.frame >> d.at_ms;
      if (word == "got") got.push_back(d);
    }
    return got;
  }

 private:
  rktest::TempDir dir_;
  std::map<std::string, std::string> env_;
  long run_ms_;
  std::chrono::steady_clock::time_point started_;
  std::unique_ptr<rktest::Child> pub_;
  std::unique_ptr<rktest::Child> sub_;
};

void expectDeliveries(const std::vector<Delivery>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name) << "delivery " << i;
    EXPECT_EQ(got[i].code, want[i].code) << "delivery " << i;
    // Never before its time; late only by delivery and scheduling slack.
    EXPECT_GE(got[i].at_ms, want[i].at_ms - 5) << "delivery " << i;
    EXPECT_LE(got[i].at_ms, want[i].at_ms + 600 * quortest::timeScale()) << "delivery " << i;
  }
}

}  // namespace

// The three timelines run at once, each on its own graph.
TEST(Diagnostics, StartupWindowAcrossProcesses) {
  // First message early: replay 3 s after it (3.5 s), newest per name in name
  // order; later messages straight through.
  DiagExchange early({"500:imu:1", "1000:ethercat:2", "2900:imu:3", "4000:calib:4", "7000:imu:5"}, 7600);
  // First message at 2.9 s: replay at 5.9 s, which also carries a new name
  // and a replacement that arrived at 4 s, after the window.
  DiagExchange late({"2900:imu:1", "4000:ethercat:2", "4000:imu:3", "7000:x:4"}, 7600);
  // Nothing in the window: no replay, every message at once, in order; code,
  // level and frame id as published.
  DiagExchange none({"3100:controller:1:damping", "3200:imu:7", "3300:controller:2"}, 7600);
  ASSERT_TRUE(early.start());
  ASSERT_TRUE(late.start());
  ASSERT_TRUE(none.start());
  auto got_early = early.collect(4);
  auto got_late = late.collect(3);
  auto got_none = none.collect(3);
  {
    SCOPED_TRACE("first message at 0.5 s");
    expectDeliveries(got_early, {{"ethercat", 2, 3500}, {"imu", 3, 3500}, {"calib", 4, 4000}, {"imu", 5, 7000}});
  }
  {
    SCOPED_TRACE("first message at 2.9 s");
    expectDeliveries(got_late, {{"ethercat", 2, 5900}, {"imu", 3, 5900}, {"x", 4, 7000}});
  }
  {
    SCOPED_TRACE("no message in the window");
    expectDeliveries(got_none, {{"controller", 1, 3100}, {"imu", 7, 3200}, {"controller", 2, 3300}});
    ASSERT_EQ(got_none.size(), 3u);
    EXPECT_EQ(got_none[0].level, 0);  // publish("controller", 1, 0, ...): code 1 at level OK
    EXPECT_EQ(got_none[0].frame, "damping");
    EXPECT_EQ(got_none[1].frame, "-");
  }
}

TEST(Diagnostics, WithoutANodeNothingIsSentAndTheErrorIsLogged) {
  rktest::Child c({probe(), "diagnoinit"}, {{"QUOR_LOG_SCREEN", "1"}}, {"QUOR_LOG_LEVEL"});
  std::string out;
  EXPECT_EQ(c.finish(out, 5000), 0);
  size_t count = 0;
  for (size_t p = out.find("Please init quor!"); p != std::string::npos; p = out.find("Please init quor!", p + 1))
    ++count;
  EXPECT_EQ(count, 2u) << out;
  EXPECT_NE(out.find(" E/"), std::string::npos) << out;
  EXPECT_EQ(out.find("callback"), std::string::npos);
}

// A record of the logger, as the log topic's subscriber receives it.
TEST(LogRecord, FieldsOnTheLogTopic) {
  rktest::TempDir dir;
  setenv("QUOR_RUNTIME_DIR", dir.path().c_str(), 1);
  ASSERT_TRUE(quor::init("rk_record_test", {}));

  std::mutex mu;
  std::condition_variable cv;
  bool pinged = false;
  std::shared_ptr<const quor::quor_msgs::Log> record;
  quor::Subscriber<quor::quor_msgs::Log> sub("/quorout", [&](const std::shared_ptr<const quor::quor_msgs::Log>& m) {
    if (m->name != "rk_log_probe") return;
    std::lock_guard<std::mutex> lock(mu);
    if (m->msg == "ping") pinged = true;
    if (m->msg == "probe record") record = m;
    cv.notify_all();
  });
  ASSERT_TRUE(quor::nh()->subscribe(sub, false, false, -1));

  const quor::Time before = quor::Time::now();
  rktest::Child c({probe(), "logrecord", "rk_log_probe"}, {{"QUOR_RUNTIME_DIR", dir.path()}},
                  {"QUOR_LOG_LEVEL", "QUOR_LOG_SIZE", "QUOR_LOG_SCREEN"});
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return pinged; }));
  }
  c.write("go\n");
  std::string line;
  ASSERT_TRUE(c.readLine(line, 5000));
  const long tid = std::stol(line.substr(4));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return record != nullptr; }));
  }
  c.write("end\n");
  const quor::Time after = quor::Time::now();

  EXPECT_EQ(record->level, 4);
  EXPECT_EQ(record->name, "rk_log_probe");
  EXPECT_EQ(record->msg, "probe record");
  EXPECT_EQ(record->file, "record_file.cpp");
  EXPECT_EQ(record->function, "recordFunction");
  EXPECT_EQ(record->line, 77u);
  EXPECT_EQ(record->pid, static_cast<uint64_t>(c.pid()));
  EXPECT_EQ(record->tid, static_cast<uint64_t>(tid));
  EXPECT_EQ(record->header.seq, 0u);
  EXPECT_EQ(record->header.frame_id, "");
  EXPECT_TRUE(record->topics.empty());
  EXPECT_GE(record->header.stamp, before);
  EXPECT_LE(record->header.stamp, after);
  std::string rest;
  EXPECT_EQ(c.finish(rest, 5000), 0);
}
