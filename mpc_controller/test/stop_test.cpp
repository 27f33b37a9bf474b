// SIGTERM stops mpc_controller in order: the loop ends, the MPC is stopped
// (its two log lines, in order), status 0, quickly.
#include <signal.h>

#include "harness.h"

namespace {

TEST(Stop, SigtermStopsTheMpcAndExitsZero) {
  quortest::TempDir runtime;
  mpctest::RobotRoot r;
  auto p = mpctest::startController(r, runtime.path());
  ASSERT_TRUE(p->waitFor("SRGB_MPC_IMPL::start()", 20)) << p->text();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the loop runs
  const size_t from = p->lineCount();
  const auto t0 = std::chrono::steady_clock::now();
  p->kill(SIGTERM);
  ASSERT_TRUE(p->waitExit(5)) << p->text();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // Within 200 ms (bench_mpc_controller measures it); room for a loaded machine here.
  quortest::logFigure("mpc_controller stop after SIGTERM", ms / 1000, "s");
  EXPECT_LT(ms, 1000 * quortest::promiseBound(0.2));
  ASSERT_TRUE(WIFEXITED(p->status())) << p->text();
  EXPECT_EQ(WEXITSTATUS(p->status()), 0) << p->text();
  ASSERT_TRUE(p->waitLine([](const std::string& l) { return l.find("SRGB_MPC_IMPL::stop end.") != std::string::npos; },
                          2, from))
      << p->text();
  const auto lines = p->lines();
  int begin = -1, end = -1;
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find("SRGB_MPC_IMPL::stop begin.") != std::string::npos && begin < 0) begin = static_cast<int>(i);
    if (lines[i].find("SRGB_MPC_IMPL::stop end.") != std::string::npos) end = static_cast<int>(i);
    EXPECT_EQ(lines[i].find("ERROR: AddressSanitizer"), std::string::npos) << lines[i];
  }
  EXPECT_GE(begin, 0) << p->text();
  EXPECT_GT(end, begin) << p->text();
}

}  // namespace
