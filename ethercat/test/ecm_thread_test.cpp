// ThreadSanitizer: the real-time cycle over the in-memory wire while both
// command streams arrive at 5 kHz and the "calibration" code changes; every
// state is handed to the publishing side at most once.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <new>
#include <thread>

#include <controller_msgs/JointCmd.h>

#include "ethercat/Zelk/zelk_mc.h"
#include "ethercat/src/ecm_driver.h"
#include "ethercat/src/ecm_motion.h"
#include "ethercat/src/ecm_quor.h"
#include "platform/ecbus/ecbus.h"
#include "sim/ecat_bus/engine.h"

namespace {

using namespace std::chrono_literals;

TEST(EcmThreads, CommandStreamsCalibrationAndStates) {
  char t[] = "/tmp/ecm_thread_XXXXXX";
  const std::string dir = mkdtemp(t);
  setenv("QUOR_IMPTDATA", dir.c_str(), 1);
  std::ofstream(dir + "/joint_offset.yaml") << "joint_offset: [0.1, 0.2, 0.3, 0.4]\n";
  std::ofstream(dir + "/joint_limit.yaml") << "joint_limit: [0.0, 0.0, 0.0, 0.0]\n";
  std::string err;
  auto engine = ecsim::Engine::fromText("slaves:\n  - {device: joint_board, name: ZK-JB4, motors: 4}\n", &err);
  ASSERT_TRUE(engine) << err;
  ecsim::Engine* e = engine.get();
  std::mutex wire;
  ASSERT_GT(ecbus::init_memory([e, &wire](const uint8_t* f, size_t n) {
              std::lock_guard<std::mutex> l(wire);
              return e->handle(f, n);
            }),
            0);
  ASSERT_EQ(ec_config_init(FALSE), 1);

  static ecat_driver_obj d;
  d.cycleTime = 1000;
  d.affinity = -1;
  d.syncUnit = 4;
  d.slaveCount = 1;
  ASSERT_GT(ec_config_overlap_map(IOmap), 0);
  MOTOR_NUM = 4;
  MOTOR_ORDER = {1, 2, 3, 4};
  MOTOR_ENABLE = {1, 1, 1, 1};
  MOTOR_DIR = {1, -1, 1, -1};
  CURRENT_LIMIT.assign(4, 60);
  GEAR_RATIO.assign(4, 1.0f);
  TAU_CURRENT_RATIO.assign(4, 2.0f);
  QVEL_ALPHA.assign(4, 0.5f);
  ZelkMcPdoPrepare(&d);
  static ec_motion m;
  m.updateRtnFd = ZelkMcUpdateRtnFd;
  m.exceptionCheck = ZelkMcExceptionCheck;
  m.motionControl = ZelkMcMotionControl;
  m.enterDampingMode = ZelKMcEntorDamplingMode;
  m.getState = ZelKMcMotionGetState;
  m.powerOperation = ZelKMcMotionPowerOperation;
  m.keepMotorStill = ZelkMcKeepMotorStill;
  m.powerSeq.groupSize = 4;
  EcMotionInit(&m);
  m.powerSeq.finalWaitLimit = 20;
  ec_slave[0].state = EC_STATE_OPERATIONAL;
  ec_writestate(0);
  d.cyclicTaskHook = &EcMotionCyclicTask;
  m.powerSeq.start = 1;
  pthread_t rt;
  ASSERT_EQ(pthread_create(&rt, nullptr, &EcDriverRtTask, &d), 0);
  std::this_thread::sleep_for(20ms);  // the thread keeps time first
  d.activeCycles = 1;

  // The entry: power-on, motion sync, then calibration hand-over passes.
  std::atomic<bool> stop{false};
  std::thread entry([&] {
    while (!m.powerSeq.done && !stop) std::this_thread::sleep_for(1ms);
    EcMotionSync();
    while (!stop) {
      EcMotionCalibrationSync();
      std::this_thread::sleep_for(2ms);
    }
  });
  auto stream = [&](bool calibration) {
    quor::controller_msgs::JointCmd c;
    c.na = 4;
    c.q = {0.1f, 0.2f, 0.3f, 0.4f};
    c.v.assign(4, 0.0f);
    c.tau.assign(4, 0.0f);
    c.kp.assign(4, 10.0f);
    c.kd.assign(4, 1.0f);
    c.mode.assign(4, 0);
    int k = 0;
    while (!stop) {
      c.q[0] = float(k++ % 100) * 0.01f;
      EcJointCmdRec r;
      if (ecmCommandFromMessage(c, &r)) {
        auto& b = calibration ? ecmCalibrationCmd : ecmRobotCmd;
        std::lock_guard<std::mutex> l(b.writers());
        b.write(r);
      }
      std::this_thread::sleep_for(200us);  // 5 kHz
    }
  };
  std::thread normal(stream, false), cal(stream, true);
  std::thread codes([&] {
    int k = 0;
    while (!stop) {
      atomic_calibration_initialized = int8_t((k++ % 3) - 1 == 1 ? 1 : ((k % 3) ? 0 : -1));
      std::this_thread::sleep_for(7ms);
    }
  });
  uint64_t lastSeq = 0, reads = 0, repeats = 0;
  std::thread publisher([&] {
    EcJointStateRec s;
    while (!stop) {
      timespec ts{};
      clock_gettime(CLOCK_REALTIME, &ts);
      ts.tv_nsec += 50 * 1000000;
      if (ts.tv_nsec >= 1000000000) {
        ts.tv_nsec -= 1000000000;
        ++ts.tv_sec;
      }
      sem_timedwait(&ecmStateReady, &ts);
      if (!myAppWorkPdRunning) continue;
      if (!ecmRobotState.read(&s)) continue;
      ++reads;
      if (s.seq <= lastSeq) ++repeats;
      lastSeq = s.seq;
    }
  });
  std::this_thread::sleep_for(3s);
  stop = true;
  for (std::thread* th : {&entry, &normal, &cal, &codes, &publisher}) th->join();
  ecExited = 1;
  d.activeCycles = 0;
  pthread_join(rt, nullptr);
  EXPECT_EQ(m.powerSeq.done, 1) << int(m.powerSeq.errorBits) << " " << m.powerSeq.errorCode << " state " << m.powerSeq.state << " slave " << ec_slave[1].state << " cycles " << d.activeCycles.load();
  EXPECT_GT(reads, 100u);
  EXPECT_EQ(repeats, 0u) << "a state handed over twice";
  EXPECT_LE(reads, lastSeq);
  ec_close();
}

}  // namespace
