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
#include "quor/testing/rerun.h"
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

  // The publisher's largest lateness of a send against the schedule, in ms,
  // once it has sent them all (-1 if it did not say).
  long sendLateMs() {
    long worst = -1;
    std::string line;
    while (pub_->readLine(line, static_cast<int>(5000 * quortest::timeScale()))) {
      if (line == "done") return worst;
      std::istringstream in(line);
      std::string word, name;
      long late = -1;
      if (in >> word >> name >> late && word == "sent") worst = std::max(worst, late);
    }
    return -1;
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

// The three timelines run at once, each on its own graph. Every send and
// delivery is at least 100 ms from a boundary of the rules; a timeline in
// which the machine held a send or a delivery back by more than half that may
// rightly take the other side of one, and is run again on its own (three
// runs at most); the last run is judged whatever happened.
TEST(Diagnostics, StartupWindowAcrossProcesses) {
  struct Timeline {
    Timeline(const char* w, std::vector<std::string> s, std::vector<Expected> e)
        : what(w), schedule(std::move(s)), want(std::move(e)) {}
    const char* what;
    std::vector<std::string> schedule;
    std::vector<Expected> want;
    std::unique_ptr<DiagExchange> x;
    std::vector<Delivery> got;
    long late_ms = -1;
    bool start() {
      x = std::make_unique<DiagExchange>(schedule, 7600);
      return x->start();
    }
    void collect() {
      got = x->collect(want.size());
      late_ms = x->sendLateMs();
    }
    bool held() const {
      if (late_ms < 0 || late_ms > 50) return true;
      for (size_t i = 0; i < got.size() && i < want.size(); ++i)
        if (got[i].at_ms > want[i].at_ms + 50) return true;
      return false;
    }
  };
  std::vector<Timeline> lines;
  // First message early: replay 3 s after it (3.5 s), newest per name in name
  // order; later messages straight through.
  lines.emplace_back("first message at 0.5 s",
                     std::vector<std::string>{"500:imu:1", "1000:ethercat:2", "2900:imu:3", "4000:calib:4", "7000:imu:5"},
                     std::vector<Expected>{{"ethercat", 2, 3500}, {"imu", 3, 3500}, {"calib", 4, 4000}, {"imu", 5, 7000}});
  // First message at 2.9 s: replay at 5.9 s, which also carries a new name
  // and a replacement that arrived at 4 s, after the window.
  lines.emplace_back("first message at 2.9 s",
                     std::vector<std::string>{"2900:imu:1", "4000:ethercat:2", "4000:imu:3", "7000:x:4"},
                     std::vector<Expected>{{"ethercat", 2, 5900}, {"imu", 3, 5900}, {"x", 4, 7000}});
  // Nothing in the window: no replay, every message at once, in order; code,
  // level and frame id as published.
  lines.emplace_back("no message in the window",
                     std::vector<std::string>{"3100:controller:1:damping", "3200:imu:7", "3300:controller:2"},
                     std::vector<Expected>{{"controller", 1, 3100}, {"imu", 7, 3200}, {"controller", 2, 3300}});
  for (auto& l : lines) ASSERT_TRUE(l.start());
  for (auto& l : lines) l.collect();
  for (auto& l : lines) {
    SCOPED_TRACE(l.what);
    quortest::rerunIfSpoiled(
        l.what, 3,
        [&] {
          expectDeliveries(l.got, l.want);
          if (std::string(l.what) == "no message in the window") {
            ASSERT_EQ(l.got.size(), 3u);
            EXPECT_EQ(l.got[0].level, 0);  // publish("controller", 1, 0, ...): code 1 at level OK
            EXPECT_EQ(l.got[0].frame, "damping");
            EXPECT_EQ(l.got[1].frame, "-");
          }
        },
        [&] { return l.held(); },
        [&] {
          std::printf("%s: sends up to %ld ms late\n", l.what, l.late_ms);
          ASSERT_TRUE(l.start());
          l.collect();
        });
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
    ASSERT_TRUE(cv.wait_for(lock, quortest::scaled(5), [&] { return pinged; }));
  }
  c.write("go\n");
  std::string line;
  ASSERT_TRUE(c.readLine(line, 5000));
  const long tid = std::stol(line.substr(4));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, quortest::scaled(5), [&] { return record != nullptr; }));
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
