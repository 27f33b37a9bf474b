// Standing on the joint plant: the plant starts 3 cm below body_height,
// ctrl_mode 1; once the test publishes "calibration" code 0 the controller
// must raise the base to body_height within 2 s and hold it for 5 s, and its
// feedforward torques must be -J_foot^T f of the forces the MPC publishes.
#include <signal.h>

#include <cmath>

#include <controller_msgs/JointCmd.h>
#include <controller_msgs/JointState.h>
#include <controller_msgs/MPCOutput.h>
#include <diagnostic_msgs/DiagnosticValue.h>

#include "harness.h"
#include "quor/testing/collector.h"

namespace {

using quortest::timeScale;

mpctest::PeerEnv* g_env =
    static_cast<mpctest::PeerEnv*>(testing::AddGlobalTestEnvironment(new mpctest::PeerEnv("mpc_standing_peers")));

TEST(Standing, RisesToBodyHeightAndHolds) {
  const double kBodyHeight = 0.52;
  mpctest::RobotRoot r;
  r.setParam("ctrl_mode", "1");
  r.setParam("body_height", "0.52");

  quortest::Collector<quor::controller_msgs::JointState> states("RobotStatePointFoot");
  quortest::Collector<quor::controller_msgs::JointCmd> cmds("RobotCmdPointFoot");
  quortest::Collector<quor::controller_msgs::MPCOutput> outputs("/topic/mpc/output");
  quor::Publisher diag("/diagnostics_value", quor::diagnostic_msgs::DiagnosticValue());
  quor::nh()->advertise(diag, false, 10);

  quortest::Proc plant({quortest::buildBin("pointfoot_plant_sim"), "--urdf", mpctest::urdfFile(), "--height",
                        std::to_string(kBodyHeight - 0.03)},
                       {"QUOR_RUNTIME_DIR=" + g_env->runtime});
  ASSERT_TRUE(plant.waitFor("READY", 5)) << plant.text();
  auto ctrl = mpctest::startController(r, g_env->runtime);
  ASSERT_TRUE(ctrl->waitFor("SRGB_MPC_IMPL::start()", 10)) << ctrl->text();
  ASSERT_TRUE(mpctest::eventually([&] { return diag.getNumSubscribers() > 0; }, 5 * timeScale()));

  // The start posture as the plant reports it.
  ASSERT_TRUE(mpctest::eventually([&] { return states.size() > 10; }, 5 * timeScale()));
  {
    const auto s = states.take().back();
    const auto k = mpctest::reference({{s.q.begin(), s.q.begin() + 6}});
    EXPECT_NEAR(k[0].height, kBodyHeight - 0.03, 1e-4);
  }
  EXPECT_EQ(cmds.size(), 0u);

  quor::diagnostic_msgs::DiagnosticValue d;
  d.name = "calibration";
  d.code = 0;
  d.level = 0;
  d.message = "OK";
  diag.publish(d);
  ASSERT_TRUE(mpctest::eventually([&] { return cmds.size() > 0; }, 6 * timeScale())) << ctrl->text();
  const size_t first = states.size();  // joint states from here on saw commands
  // 7.2 s of 1 kHz states; a starved simulator takes longer to send them.
  mpctest::eventually([&] { return states.size() > first + 7200; }, 30 * timeScale());

  const auto all = states.take();
  ASSERT_GT(all.size(), first + static_cast<size_t>(7000 / timeScale()));
  std::vector<std::vector<double>> cases;
  std::vector<double> at;  // seconds after the first command (1 kHz states)
  for (size_t i = first; i < all.size(); i += 10) {
    cases.push_back({all[i].q.begin(), all[i].q.begin() + 6});
    at.push_back((i - first) / 1000.0);
  }
  const auto kin = mpctest::reference(cases);
  ASSERT_EQ(kin.size(), cases.size());
  double settled = -1;
  for (size_t i = 0; i < kin.size(); ++i)
    if (std::abs(kin[i].height - kBodyHeight) <= 0.005) {
      if (settled < 0) settled = at[i];
    } else {
      settled = -1;  // left the band: not settled yet
    }
  ASSERT_GE(settled, 0.0) << "final height " << kin.back().height;
  EXPECT_LE(settled, 2.0);
  EXPECT_GE(at.back() - settled, 5.0);

  // Feedforward: tau = -J^T f for one of the newest MPC outputs, at the
  // plant's current posture (standing still, both change slowly).
  const auto c = cmds.take().back();
  const auto outs = outputs.take();
  ASSERT_GE(outs.size(), 5u);
  std::vector<std::vector<double>> tc;
  const auto& q = all.back().q;
  for (size_t i = outs.size() - 5; i < outs.size(); ++i) {
    ASSERT_EQ(outs[i].desired_contact_force.size(), 6u);
    std::vector<double> row(q.begin(), q.begin() + 6);
    row.insert(row.end(), outs[i].desired_contact_force.begin(), outs[i].desired_contact_force.end());
    tc.push_back(row);
    // Standing: both feet carry about half the weight, pushing up.
    EXPECT_GT(outs[i].desired_contact_force[2], 40.0);
    EXPECT_GT(outs[i].desired_contact_force[5], 40.0);
  }
  const auto ref = mpctest::reference(tc);
  double best = INFINITY;
  for (const auto& k : ref) {
    double err = 0;
    for (int j = 0; j < 6; ++j) err = std::max(err, std::abs(c.tau[j] - k.tau[j]) / (0.05 + 0.01 * std::abs(k.tau[j])));
    best = std::min(best, err);
  }
  EXPECT_LE(best, 1.0) << "tau " << c.tau[0] << " " << c.tau[1] << " " << c.tau[2] << " vs " << ref.back().tau[0]
                       << " " << ref.back().tau[1] << " " << ref.back().tau[2];
  ctrl->kill(SIGTERM);
  plant.kill(SIGTERM);
  EXPECT_TRUE(ctrl->waitExit(5));
}

}  // namespace
