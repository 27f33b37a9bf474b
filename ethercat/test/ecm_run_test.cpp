// zelk_ecm against the simulated line: bring-up, power-on, calibration and
// joint commands, services, stop; second instance and help.
#include <math.h>

#include <atomic>

#include <controller_manager_msgs/SwitchController.h>
#include <controller_msgs/IMUData.h>

#include "ethercat/test/ecm_harness.h"
#include "robotkit/diagnostics.h"

namespace ecm_test {
namespace {

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new EnvSetup);

TEST(EcmRun, BringUpMotionServicesAndStop) {
  ECAT_VETH_REQUIRE();
  Env& e = env();
  e.robot(EniOptions{});
  std::ofstream(e.imptdata() / "joint_offset.yaml") << "joint_offset: [0.1, 0.0, 0.0, 0.2, 0.0, 0.0]\n";
  std::ofstream(e.imptdata() / "joint_limit.yaml") << "joint_limit: [0.5, 0.0, 0.0, 0.0, 0.0, 0.0]\n";
  ecat_veth::SimLine line;
  std::string err;
  ASSERT_TRUE(line.start(kTwoBoards, "ecm0", &err)) << err;
  auto m = e.master("ecm0");
  ASSERT_TRUE(e.waitTask(0, "ECM start running.", 10s)) << m->output();
  ASSERT_TRUE(m->waitFor("motion sync done", 20s)) << m->output();
  const std::string out = m->output();
  EXPECT_TRUE(inOrder(out, {"Robot type input PF", "EtherCAT xml find slave info", "EtherCAT nic name = ecm0",
                            "Zelk EtherCAT Master V1.0.10", "EtherCAT Master Start", "Found 2 slaves.",
                            "All slaves reach in PRE-OP.", "Find resource ZK-JB4, 0", "User app : Motion cyclic",
                            "EtherCAT found ZK-JB4 configuration.\r\n", "slave : 1 pdo group-map is needed",
                            "slave : 2 pdo group-map is needed", "Calling Zelk PDO prepare.",
                            "All slaves reach in SAFE-OP.",
                            "Operational state reached for all slaves with expected wkc = 6.", "Start power on",
                            "Power on sequence success", "motion sync done"}))
      << out;
  EXPECT_TRUE(e.waitDiag("ethercat", 0, 0, "", 5s));
  EXPECT_TRUE(e.waitTask(3, "ECM start finished.", 5s));
  // The simulator saw the PDO assignment and SYNC0 at Cycletime1 x 1000 ns.
  std::vector<std::string> log = line.log();
  auto logHas = [&](const std::string& s) {
    for (const auto& l : log)
      if (l.find(s) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(logHas("\"op\":\"write\",\"index\":7186,\"sub\":3,\"data\":\"0216\""));
  EXPECT_TRUE(logHas("\"op\":\"write\",\"index\":7187,\"sub\":0,\"data\":\"03\""));
  EXPECT_TRUE(logHas("\"cycle0\":1000000"));

  // Not calibrated yet: robot commands are not followed, and the master
  // says so (once, as an "ethercat" warning).
  const bool held = waitUntil(
      [&] {
        e.cmd_pub->publish(Env::cmd({0.3f, -0.2f, 0.1f, 0.25f, -0.15f, 0.05f}, 20.0f, 1.0f));
        return e.hasDiag("ethercat", robotkit::kEthercatUncalibrated, 1, robotkit::kEthercatUncalibratedText);
      },
      5s);
  EXPECT_TRUE(held) << m->output();
  EXPECT_EQ(e.countDiag("ethercat", robotkit::kEthercatUncalibrated, 1), 1);

  // Calibration code 0: offsets load (the diagnostics window holds values up
  // to 3 s), then joint commands reach the drives.
  e.publishDiag("calibration", 0);
  ASSERT_TRUE(m->waitFor("calibration done", 8s)) << m->output();
  ASSERT_TRUE(m->waitFor("[Joint Controller Param Loading] Joint Limit", 3s));
  const std::vector<float> q = {0.3f, -0.2f, 0.1f, 0.25f, -0.15f, 0.05f};
  for (int i = 0; i < 50; ++i) {
    e.cmd_pub->publish(Env::cmd(q, 20.0f, 1.0f));
    std::this_thread::sleep_for(10ms);
  }
  log = line.log();
  // Slot 0 (drive 1, dir 1): (0.3 + 0.1 - 0.5) x 10000 = -1000; slot 3 (drive
  // 4 = slave 2 motor 0, dir -1): (0.25 + 0.2) x 10000 x -1 = -4500.
  auto recs = outRecords(log, 1, 0);
  ASSERT_FALSE(recs.empty());
  // (Truncated after float arithmetic: one count either way.)
  EXPECT_NEAR(int32_t(hexField(recs.back(), 4, 4)), -1000, 1) << recs.back();
  EXPECT_EQ(int16_t(hexField(recs.back(), 10, 2)), int16_t(20 * 10 / 2.0)) << "kp x 10 / ratio";
  EXPECT_EQ(hexField(recs.back(), 16, 1), 10u);
  // Followed again: said once, as an OK "ethercat" value.
  EXPECT_TRUE(e.waitDiag("ethercat", 0, 0, "", 5s));
  recs = outRecords(log, 2, 0);
  ASSERT_FALSE(recs.empty());
  EXPECT_NEAR(int32_t(hexField(recs.back(), 4, 4)), -4500, 1) << recs.back();
  // The simulated joints follow; published q = dir x drive q - offset + limit
  // comes back to the commanded q.
  ASSERT_TRUE(waitUntil(
      [&] {
        auto s = e.state->take();
        if (s.empty() || s.back().q.size() != 6) return false;
        for (size_t i = 0; i < 6; ++i)
          if (fabs(s.back().q[i] - q[i]) > 2e-3) return false;
        return true;
      },
      5s));
  auto states = e.state->take();
  EXPECT_EQ(states.back().na, 6u);
  EXPECT_TRUE(states.back().names.empty());

  // Services: a process-data read, the side-channel statistics, a clear.
  EXPECT_TRUE(e.trigger("/srv/ethercat/debug", "-p -r 3 0x6041"));
  EXPECT_TRUE(m->waitFor("pdo read motor3 0x6041 data = 0x100", 3s)) << m->output();
  EXPECT_TRUE(e.trigger("/srv/ethercat/debug", "-p -w 1 0x607A 10000"));
  EXPECT_TRUE(m->waitFor("Not in pdo bypass mode, write command not available", 3s));
  EXPECT_TRUE(e.trigger("/srv/ethercat/debug", "-p -r 0 0x6041"));
  EXPECT_TRUE(m->waitFor("Invalid motorIdx 0, start from 1.", 3s));
  EXPECT_TRUE(e.setBool("/srv/ethercat/perf", true));
  // Board answers of the simulator: (request << 8) | (slave << 4) | motor.
  EXPECT_TRUE(m->waitFor(" [80] 'RS485 channel missing                        ': 32784", 10s)) << m->output();
  // The table comes every 2500 statistics cycles: 2.5 s, more on a busy machine.
  EXPECT_TRUE(m->waitFor("'WKC                                          ': 6", 10s)) << m->output();
  EXPECT_TRUE(e.setBool("/srv/ethercat/perf", false));
  EXPECT_TRUE(e.trigger("/srv/ethercat/clear_encoder", "5"));
  EXPECT_TRUE(m->waitFor("motor 5 clear multiturn success", 3s)) << m->output();
  log = line.log();
  EXPECT_TRUE(logHas("\"ev\":\"clear_multiturn\",\"slave\":2,\"motor\":1"));
  EXPECT_FALSE(e.trigger("/srv/ethercat/clear_encoder", "7"));
  EXPECT_FALSE(e.trigger("/srv/ethercat/clear_encoder", "0"));

  // A warning: level 1, the master runs on.
  ASSERT_EQ(line.control("warning 1 1 4"), "ok");
  EXPECT_TRUE(e.waitDiag("ethercat", 0xF009, 1, "Motor over heat.", 5s)) << m->output();

  // SIGTERM: damping, INIT, canceled, status 0 well inside 10 s.
  e.diag->clear();
  const auto t0 = Clock::now();
  m->signal(SIGTERM);
  const int st = m->wait(8s);
  EXPECT_TRUE(exitedNormally(st)) << st << m->output();
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_TRUE(e.hasDiag("ethercat", -1, 2, "No text found."));
  EXPECT_TRUE(e.waitTask(2, "ECM start canceled.", 1s));
  EXPECT_NE(m->output().find("Exit status code = 0xffffffff, No text found."), std::string::npos);
  log = line.log();
  size_t damping = 0, init = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if (!damping && log[i].find("\"slave\":1,\"motor\":0,") != std::string::npos) {
      const auto r = outRecords({log[i]}, 1, 0);
      if (!r.empty() && hexField(r[0], 16, 1) == 12 && hexField(r[0], 2, 2) == 0 && i > 0) damping = i;
    }
    if (log[i].find("\"ev\":\"al\"") != std::string::npos && log[i].find("\"control\":1,") != std::string::npos)
      init = i;
  }
  EXPECT_GT(damping, 0u);
  EXPECT_GT(init, damping) << "damping first, then INIT";
}

TEST(EcmRun, SecondInstanceAndHelp) {
  ECAT_VETH_REQUIRE();
  Env& e = env();
  e.robot(EniOptions{});
  ecat_veth::SimLine line;
  std::string err;
  ASSERT_TRUE(line.start(kTwoBoards, "ecm1", &err)) << err;
  auto first = e.master("ecm1");
  ASSERT_TRUE(first->waitFor("Found 2 slaves.", 10s)) << first->output();
  auto second = e.master("ecm1");
  const int st = second->wait(5s);
  ASSERT_GE(st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << second->output();
  EXPECT_NE(second->output().find("The program is already running in the background"), std::string::npos);
  EXPECT_EQ(second->output().find("ROBOT_SN"), std::string::npos) << "it never joined the graph";
  // The node list: registration records of the runtime folder.
  int records = 0;
  for (const auto& f : fs::directory_iterator(e.root / "run"))
    if (f.path().extension() == ".node" && readFile(f.path()).find("ethercat_node") != std::string::npos) ++records;
  EXPECT_EQ(records, 1);
  first->signal(SIGTERM);
  EXPECT_TRUE(exitedNormally(first->wait(8s)));
  line.stop();

  auto help = e.master("ecm1", {"-h"});
  const int hs = help->wait(5s);
  EXPECT_TRUE(exitedNormally(hs)) << help->output();
  for (const char* t : {"produce help message", "Set cpu affinity: default: -1", "Set sync unit number, default: 1.",
                        "Bootmode command, default: none.", "--shifttime"})
    EXPECT_NE(help->output().find(t), std::string::npos) << t << help->output();
  auto bad = e.master("ecm1", {"--nonsense"});
  const int bs = bad->wait(5s);
  EXPECT_TRUE(bs >= 0 && WIFEXITED(bs) && WEXITSTATUS(bs) != 0) << bad->output();
}

// A calibration run on a calibrated master, from a calibration program that
// starts after the master: its "calibration" code 1 comes from a latched
// publisher it creates as it sends the code (so the master's subscription
// connects to it afterwards), and its calibration commands follow at once.
// The master hears the code and the drives get the calibration commands
// instead of the controller host's; the run's code 0 hands the drives back.
// Judged by the output records (kp x 10 / ratio 2: 200 calibration, 10 host).
TEST(EcmRun, CalibrationAgainFromAProgramStartedLater) {
  ECAT_VETH_REQUIRE();
  Env& e = env();
  e.robot(EniOptions{});
  std::ofstream(e.imptdata() / "joint_offset.yaml") << "joint_offset: [0.0, 0.0, 0.0, 0.0, 0.0, 0.0]\n";
  std::ofstream(e.imptdata() / "joint_limit.yaml") << "joint_limit: [0.0, 0.0, 0.0, 0.0, 0.0, 0.0]\n";
  ecat_veth::SimLine line;
  std::string err;
  ASSERT_TRUE(line.start(kTwoBoards, "ecm3", &err)) << err;
  auto m = e.master("ecm3");
  ASSERT_TRUE(m->waitFor("motion sync done", 20s)) << m->output();
  e.publishDiag("calibration", 0);
  ASSERT_TRUE(m->waitFor("calibration done", 8s)) << m->output();
  const std::vector<float> q(6, 0.0f);
  const JointCmd host = Env::cmd(q, 2.0f, 1.0f), calibration = Env::cmd(q, 40.0f, 1.0f);
  // Sends both streams until the newest record of slave 1, motor 0 has kp `kp`.
  auto drivesGet = [&](uint32_t kp) {
    return waitUntil(
        [&] {
          for (int i = 0; i < 5; ++i) {
            e.cmd_pub->publish(host);
            e.cal_pub->publish(calibration);
            std::this_thread::sleep_for(1ms);
          }
          const auto recs = outRecords(line.log(), 1, 0);
          return !recs.empty() && hexField(recs.back(), 10, 2) == kp;
        },
        10s);
  };
  ASSERT_TRUE(drivesGet(10)) << m->output();
  auto starts = [&] {
    const std::string out = m->output();
    size_t n = 0;
    for (size_t p = out.find("calibrating\r"); p != std::string::npos; p = out.find("calibrating\r", p + 1)) ++n;
    return n;
  };
  const size_t before = starts();
  {
    quor::Publisher program("/diagnostics_value", DiagnosticValue());
    ASSERT_TRUE(quor::nh()->advertise(program, true, 50));
    DiagnosticValue d;
    d.name = "calibration";
    d.code = 1;
    d.level = 1;
    d.message = "Robot calibrating";
    program.publish(d);
    EXPECT_TRUE(drivesGet(200)) << "the calibration commands never reached the drives\n" << m->output();
    EXPECT_EQ(starts(), before + 1) << m->output();
    d.code = 0;
    d.level = 0;
    d.message = "OK";
    program.publish(d);
    EXPECT_TRUE(drivesGet(10)) << m->output();
  }
  m->signal(SIGTERM);
  EXPECT_TRUE(exitedNormally(m->wait(8s)));
}

// The controller host with the sorla point-foot prepare controller, fed by an
// IMU publisher, drives the simulated joints through zelk_ecm to the
// prepare pose.
TEST(EcmRun, ControllerHostPreparePose) {
  ECAT_VETH_REQUIRE();
  Env& e = env();
  e.robot(EniOptions{});
  std::ofstream(e.imptdata() / "joint_offset.yaml") << "joint_offset: [0.0, 0.0, 0.0, 0.0, 0.0, 0.0]\n";
  std::ofstream(e.imptdata() / "joint_limit.yaml") << "joint_limit: [0.0, 0.0, 0.0, 0.0, 0.0, 0.0]\n";
  std::ofstream(e.root / "install" / "etc" / "ecm_prepare.yaml")
      << "update_rate: 500\ncpu_affinity: -1\nnamespace: kest1\ntopic_imu: /ImuData\n"
         "topic_jointstate: RobotStatePointFoot\ntopic_jointcmd: RobotCmdPointFoot\n"
         "quorcontrollers:\n  prepare:\n    type: sorla::PointfootPrepare\n";
  ecat_veth::SimLine line;
  std::string err;
  ASSERT_TRUE(line.start(kTwoBoards, "ecm2", &err)) << err;
  auto m = e.master("ecm2");
  ASSERT_TRUE(m->waitFor("motion sync done", 20s)) << m->output();
  e.publishDiag("calibration", 0);
  ASSERT_TRUE(m->waitFor("calibration done", 8s)) << m->output();
  setenv("QUOR_CONTROLLER_FILE", "ecm_prepare.yaml", 1);
  setenv("QUOR_PLUGIN_PATH", (std::string(std::getenv("QUOR_BUILD_DIR")) + "/lib").c_str(), 1);
  Proc host({bin("controllerhost")}, e.root / "host.log");
  quor::Publisher imu("/ImuData", quor::controller_msgs::IMUData());
  quor::nh()->advertise(imu, false, 50);
  std::atomic<bool> stop{false};
  std::thread imuThread([&] {
    quor::controller_msgs::IMUData d;
    d.quat = {1.0, 0.0, 0.0, 0.0};
    d.acc = {0.0, 0.0, 9.81};
    while (!stop) {
      d.header.stamp = quor::Time::now();
      imu.publish(d);
      std::this_thread::sleep_for(5ms);
    }
  });
  namespace cm = quor::controller_manager_msgs;
  bool switched = false;
  waitUntil(
      [&] {
        quor::ServiceClient<cm::SwitchController> client("/kest1/controller_manager/switch_controller");
        quor::nh()->serviceClient(client);
        cm::SwitchControllerRequest req;
        cm::SwitchControllerResponse resp;
        req.start_controllers = {"prepare"};
        req.strictness = cm::SwitchControllerRequest::BEST_EFFORT;
        req.timeout = 3.0;
        switched = client.call(req, resp, 3.0) && resp.ok;
        return switched;
      },
      15s);
  ASSERT_TRUE(switched) << host.output();
  const std::vector<float> pose = {0.0f, 0.0f, 0.9f, 0.0f, 0.0f, -0.9f};
  const bool reached = waitUntil(
      [&] {
        auto s = e.state->take();
        if (s.empty() || s.back().q.size() != 6) return false;
        for (size_t i = 0; i < 6; ++i)
          if (fabs(s.back().q[i] - pose[i]) > 0.01) return false;
        return true;
      },
      10s);
  stop = true;
  imuThread.join();
  auto s = e.state->take();
  ASSERT_FALSE(s.empty());
  EXPECT_TRUE(reached) << "q = " << s.back().q[2] << ", " << s.back().q[5] << "\n" << host.output();
  host.signal(SIGTERM);
  host.wait(5s);
  m->signal(SIGTERM);
  EXPECT_TRUE(exitedNormally(m->wait(8s)));
}

}  // namespace
}  // namespace ecm_test
