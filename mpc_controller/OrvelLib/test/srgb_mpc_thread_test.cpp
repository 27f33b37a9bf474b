// The MPC's solver thread in one process with the middleware: a planner stub
// running at 1 kHz hands inputs through MPCData and takes the outputs; the
// debug topics and the log lines are watched as a peer would.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <quor_msgs/Log.h>

#include "SRGB_MPC/SRGB_MPC_IMPL.h"
#include "quor/testing/proc.h"
#include "quor/os/quor.h"
#include "quor/testing/collector.h"

using quor::controller_msgs::MPCInput;
using quor::controller_msgs::MPCOutput;
using SRGB_MPC::SRGB_MPC_IMPL;
using Clock = std::chrono::steady_clock;

namespace {

class Middleware : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("QUOR_RUNTIME_DIR", dir_.path().c_str(), 1);
    ASSERT_TRUE(quor::init("srgb_mpc_thread_test", std::function<void()>(), 0, "127.0.0.1", true));
  }
  void TearDown() override { quor::shutdown(); }

 private:
  quortest::TempDir dir_;
};
const auto* const kMiddleware = ::testing::AddGlobalTestEnvironment(new Middleware);

std::string comm(const std::string& path) {
  std::ifstream f(path);
  std::string name;
  std::getline(f, name);
  return name;
}

// Threads that carry the program's own name: the solver's (and any other
// unnamed one). The middleware names its threads and may start one late
// (a delivery thread for a new subscription), which is none of the
// solver's business.
int threadCount();

// A joined thread is still listed for a moment while the kernel ends it.
bool threadsBackTo(int n) {
  return quortest::waitUntil([&] { return threadCount() == n; }, 5);
}

int threadCount() {
  const std::string own = comm("/proc/self/comm");
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.' && comm(std::string("/proc/self/task/") + e->d_name + "/comm") == own) ++n;
    closedir(d);
  }
  return n;
}

double scale() { return quortest::timeScale(); }

// The planner's side of MPCData: a 1 kHz loop that writes queued inputs and
// collects every new output with the time it was seen.
class PlannerStub {
 public:
  explicit PlannerStub(MPCData& data) : data_(data), thread_([this] { run(); }) {}
  ~PlannerStub() {
    done_ = true;
    thread_.join();
  }
  Clock::time_point send(const MPCInput& in) {
    std::lock_guard<std::mutex> lock(m_);
    queue_.push_back(std::make_shared<const MPCInput>(in));
    return Clock::now();
  }
  struct Got {
    Clock::time_point at;
    std::shared_ptr<const MPCOutput> out;
  };
  std::vector<Got> outputs() {
    std::lock_guard<std::mutex> lock(m_);
    return got_;
  }
  // Waits until `n` outputs were seen or the time is up.
  bool waitOutputs(std::size_t n, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds * scale());
    while (Clock::now() < end) {
      if (outputs().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return outputs().size() >= n;
  }

 private:
  void run() {
    std::shared_ptr<const MPCOutput> last = data_.mpc_output.readFromRT();
    while (!done_) {
      std::shared_ptr<const MPCInput> in;
      {
        std::lock_guard<std::mutex> lock(m_);
        if (!queue_.empty()) {
          in = queue_.front();
          queue_.pop_front();
        }
      }
      if (in) data_.mpc_input.writeNonRT(in);
      auto out = data_.mpc_output.readFromRT();
      if (out != last) {
        last = out;
        std::lock_guard<std::mutex> lock(m_);
        got_.push_back({Clock::now(), out});
      }
      std::this_thread::sleep_for(std::chrono::microseconds(1000));
    }
  }

  MPCData& data_;
  std::mutex m_;
  std::deque<std::shared_ptr<const MPCInput>> queue_;
  std::vector<Got> got_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

constexpr unsigned long kH = 10;
constexpr double kDt = 0.02;

// A standing or walking input; `phase` varies the state and the table.
MPCInput makeInput(int phase) {
  MPCInput in;
  in.updated = true;
  in.x0 = {0.01 * phase, -0.02, 0.1, 0.01 * phase, 0, 0.42, 0, 0.1, 0, 0.2 + 0.05 * phase, 0, 0, -9.81};
  in.xd.resize(13 * kH);
  for (unsigned long k = 0; k < kH; ++k) {
    double* b = &in.xd[13 * k];
    for (int i = 0; i < 13; ++i) b[i] = 0;
    b[3] = 0.01 * phase + 0.3 * kDt * (k + 1);
    b[5] = 0.42;
    b[9] = 0.3;
    b[12] = -9.81;
  }
  in.contact_table.resize(2);
  for (int c = 0; c < 2; ++c) {
    in.contact_table[c].data.assign(kH, 1);
    if (phase % 2 == 1)
      for (unsigned long k = 0; k < kH / 2; ++k) in.contact_table[c].data[(c ? k + kH / 2 : k)] = 0;
  }
  in.cp_current.resize(2);
  in.cp_current[0].data = {0.02, 0.1, 0};
  in.cp_current[1].data = {0.01, -0.1, 0};
  return in;
}

// What a direct solve of the same inputs gives (the reference instance gets
// every input the thread got, in the same order).
struct Direct {
  SRGB_MPC_IMPL mpc{kH, kDt, nullptr};
  void apply(const MPCInput& in) {
    if (in.x0.size() == 13) mpc.setCurrentState(Eigen::Map<const Eigen::VectorXd>(in.x0.data(), 13));
    if (!in.xd.empty()) mpc.setDesiredDiscreteTrajectory(Eigen::Map<const Eigen::VectorXd>(in.xd.data(), in.xd.size()));
    SRGB_MPC_IMPL::RowMajorMatrixXi t(2, kH);
    for (int c = 0; c < 2; ++c)
      for (unsigned long k = 0; k < kH; ++k) t(c, k) = in.contact_table[c].data[k];
    mpc.setContactTable(t);
    mpc.setContactPointPos({Eigen::Vector3d(in.cp_current[0].data.data()), Eigen::Vector3d(in.cp_current[1].data.data())});
    mpc.solve(0);
  }
};

std::vector<double> vec(const Eigen::VectorXd& v) { return std::vector<double>(v.data(), v.data() + v.size()); }

void expectSame(const MPCOutput& out, Direct& d) {
  EXPECT_EQ(out.desired_contact_force, vec(d.mpc.getCurrentDesiredContactForce()));
  EXPECT_EQ(out.discrete_optimized_trajectory, vec(d.mpc.getDiscreteOptimizedTrajectory()));
  EXPECT_EQ(out.xdot, vec(d.mpc.getXDot()));
}

std::vector<std::string> logTexts(quortest::Collector<quor::quor_msgs::Log>& logs, int level) {
  std::vector<std::string> out;
  for (const auto& l : logs.take())
    if (l.level == level) out.push_back(l.msg);
  return out;
}

void settle(double ms) { std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms * scale())); }

}  // namespace

TEST(SrgbMpcThread, EachNewInputGivesOneOutputEqualToADirectSolve) {
  quortest::Collector<MPCOutput> published("/topic/mpc/output");
  quortest::Collector<MPCInput> mirrored("/topic/mpc/input");
  MPCData data;
  SRGB_MPC_IMPL mpc(kH, kDt, &data);
  settle(50);  // the collectors are matched
  mpc.start();
  Direct direct;
  {
    PlannerStub planner(data);
    for (int phase = 0; phase < 4; ++phase) {
      const MPCInput in = makeInput(phase);
      const auto sent = planner.send(in);
      ASSERT_TRUE(planner.waitOutputs(phase + 1, 2)) << "phase " << phase;
      const auto got = planner.outputs();
      ASSERT_EQ(got.size(), static_cast<std::size_t>(phase + 1));
      const auto& out = *got.back().out;
      // Sanitizer builds are unoptimised (a solve alone takes longer there):
      // the latency is measured in the normal build only.
      if (scale() == 1.0) {
        EXPECT_LT(std::chrono::duration<double>(got.back().at - sent).count(), 0.05) << "phase " << phase;
      }
      EXPECT_TRUE(out.updated);
      EXPECT_NE(out.header.stamp, quor::Time());
      EXPECT_EQ(out.header.seq, 0u);
      EXPECT_EQ(out.iter, 0);
      EXPECT_EQ(out.desired_contact_force.size(), 6u);
      EXPECT_EQ(out.discrete_optimized_trajectory.size(), 13 * kH);
      direct.apply(in);
      expectSame(out, direct);
      // Nothing more comes for this input, however often the thread looks.
      settle(20);
      EXPECT_EQ(planner.outputs().size(), static_cast<std::size_t>(phase + 1));
    }
    // An input with `updated` false is not solved.
    MPCInput stale = makeInput(7);
    stale.updated = false;
    planner.send(stale);
    settle(60);
    EXPECT_EQ(planner.outputs().size(), 4u);
  }
  mpc.stop();
  settle(100);
  // One debug message per solve, published before it is marked as handed
  // over; the inputs are mirrored unchanged.
  const auto pub = published.take();
  ASSERT_EQ(pub.size(), 4u);
  Direct again;
  for (int phase = 0; phase < 4; ++phase) {
    again.apply(makeInput(phase));
    EXPECT_FALSE(pub[phase].updated);
    expectSame(pub[phase], again);
  }
  const auto ins = mirrored.take();
  ASSERT_EQ(ins.size(), 4u);
  EXPECT_TRUE(ins[2].updated);
  EXPECT_EQ(ins[2].x0, makeInput(2).x0);
  EXPECT_EQ(ins[2].contact_table[1].data, makeInput(2).contact_table[1].data);
}

TEST(SrgbMpcThread, PartialAndRefusedInputs) {
  quortest::Collector<quor::quor_msgs::Log> logs("/quorout");
  MPCData data;
  SRGB_MPC_IMPL mpc(kH, kDt, &data);
  mpc.start();
  Direct direct;
  PlannerStub planner(data);
  planner.send(makeInput(0));
  ASSERT_TRUE(planner.waitOutputs(1, 2));
  direct.apply(makeInput(0));

  // 12 values in x0: the state stays as it was.
  MPCInput twelve = makeInput(3);
  twelve.x0.resize(12);
  planner.send(twelve);
  ASSERT_TRUE(planner.waitOutputs(2, 2));
  MPCInput expect = makeInput(3);
  expect.x0 = makeInput(0).x0;
  direct.apply(expect);
  expectSame(*planner.outputs()[1].out, direct);

  // A table of three rows and a point of two values: no output at all, one
  // ERROR line for both (at most one per second); the next good input is
  // solved.
  settle(20);
  logs.clear();
  MPCInput three = makeInput(1);
  three.contact_table.push_back(three.contact_table[0]);
  planner.send(three);
  MPCInput shortPoint = makeInput(1);
  shortPoint.cp_current[1].data = {0.1, 0.2};
  settle(30);
  planner.send(shortPoint);
  MPCInput nanState = makeInput(1);
  nanState.x0[4] = std::nan("");
  settle(30);
  planner.send(nanState);
  settle(100);
  EXPECT_EQ(planner.outputs().size(), 2u);
  const auto errors = logTexts(logs, quor::TRACE_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("contactTable size is wrong"), std::string::npos) << errors[0];

  planner.send(makeInput(2));
  ASSERT_TRUE(planner.waitOutputs(3, 2));
  direct.apply(makeInput(2));
  expectSame(*planner.outputs()[2].out, direct);
  mpc.stop();
}

TEST(SrgbMpcThread, StartStopAndTheirLogLines) {
  quortest::Collector<quor::quor_msgs::Log> logs("/quorout");
  settle(50);
  const int before = threadCount();
  MPCData data;
  {
    SRGB_MPC_IMPL mpc(kH, kDt, &data);
    settle(20);
    logs.clear();
    testing::internal::CaptureStderr();
    mpc.start();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("SRGB_MPC_IMPL::start()\n"), std::string::npos);
    mpc.start();
    settle(20);
    EXPECT_EQ(threadCount(), before + 1);
    mpc.stop();
    mpc.stop();  // not running: only the two lines
    settle(100);
    EXPECT_EQ(logTexts(logs, quor::TRACE_INFO),
              (std::vector<std::string>{"SRGB_MPC_IMPL::start.", "SRGB_MPC_IMPL::start already.",
                                        "SRGB_MPC_IMPL::stop begin.", "SRGB_MPC_IMPL::stop end.",
                                        "SRGB_MPC_IMPL::stop begin.", "SRGB_MPC_IMPL::stop end."}));
    for (const auto& l : logs.take()) {
      EXPECT_EQ(l.file, "SRGB_MPC");
      EXPECT_TRUE(l.function == "start" || l.function == "stop") << l.function;
    }
    EXPECT_TRUE(threadsBackTo(before)) << threadCount() << " threads, " << before << " before";

    // Pairs in quick succession: a stop right after start is never lost.
    const auto t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      mpc.start();
      mpc.stop();
    }
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 20 * scale());
    EXPECT_TRUE(threadsBackTo(before)) << threadCount() << " threads, " << before << " before";

    // After a stop, start creates a working thread again.
    PlannerStub planner(data);
    mpc.start();
    planner.send(makeInput(0));
    EXPECT_TRUE(planner.waitOutputs(1, 2));
  }  // destroyed while running: the thread is stopped
}

TEST(SrgbMpcThread, ThreeSecondsOfExchange) {
  MPCData data;
  SRGB_MPC_IMPL mpc(kH, kDt, &data);
  mpc.start();
  PlannerStub planner(data);
  const auto end = Clock::now() + std::chrono::seconds(3);
  int sent = 0;
  while (Clock::now() < end) {
    planner.send(makeInput(sent % 5));
    ++sent;
    ASSERT_TRUE(planner.waitOutputs(sent, 2)) << sent;
  }
  mpc.stop();
  EXPECT_EQ(planner.outputs().size(), static_cast<std::size_t>(sent));
  // Many exchanges in the normal build; an unoptimised sanitizer build
  // solves far slower but must still exchange several.
  EXPECT_GT(sent, scale() == 1.0 ? 20 : 3);
}
