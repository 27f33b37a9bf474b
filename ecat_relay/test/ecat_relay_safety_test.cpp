// The bridge keeps the motors safe against what peers send: datagrams that
// do not come from the board's address and port change nothing and keep
// nothing alive, a joint command with a non-finite value never reaches the
// board, and firmware upgrades run one at a time to their end.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <regex>

#include <std_srvs/SetBool.h>
#include <upgrade/Upgrade.h>

#include "ecat_relay/testing/harness.h"

using namespace ecat_test;
using quor::upgrade::Upgrade;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new WorldEnvironment("ecat_relay_safety_test"));

// A UDP socket bound to addr:port (0: any port) that sends to the bridge.
class Peer {
 public:
  Peer(const char* addr, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Peer() { close(fd_); }
  bool bound() const { return bound_; }
  void sendToBridge(const std::vector<uint8_t>& data) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7891);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// A board state packet written from the protocol tables: 141 bytes, kind 3,
// sequence in byte 4, 16-byte records at 13 + 16 k (status flags, torque,
// position in 1e-4 rad, velocity, fault code, parameter echo and value).
std::vector<uint8_t> statePacket(uint8_t sequence, uint16_t status, int32_t position, uint16_t fault) {
  std::vector<uint8_t> p(141, 0);
  p[0] = 3;
  p[4] = sequence;
  for (int k = 0; k < 6; ++k) {
    uint8_t* r = p.data() + 13 + 16 * k;
    r[0] = static_cast<uint8_t>(status);
    r[1] = static_cast<uint8_t>(status >> 8);
    for (int b = 0; b < 4; ++b) r[4 + b] = static_cast<uint8_t>(static_cast<uint32_t>(position) >> (8 * b));
    r[10] = static_cast<uint8_t>(fault);
    r[11] = static_cast<uint8_t>(fault >> 8);
  }
  return p;
}

class Safety : public ::testing::Test {
 protected:
  World& w = world();
  std::unique_ptr<Proc> board;
  std::unique_ptr<Proc> relay;

  void SetUp() override {
    w.robot("PF_KEST1A_0031");
    std::ofstream(w.imptdata() / "ctrl_KEST1.yaml")
        << "PF_KEST1:\n  joint_offset: [0, 0, 0, 0, 0, 0]\n  joint_limit: [0, 0, 0, 0, 0, 0]\n"
        << "  joint_offset_compensation: [0, 0, 0, 0, 0, 0]\n";
    std::error_code ec;
    fs::remove_all(w.etc() / "mcu", ec);
    fs::create_directories(w.etc() / "mcu");
  }
  void start(std::vector<std::string> board_args = {}) {
    board_args.insert(board_args.begin(), {"--foot", "pf"});
    board = w.board(board_args);
    relay = w.relay();
    ASSERT_TRUE(w.waitTask(3, "ECB start finished.")) << relay->output();
  }
  void calibrated() {
    ASSERT_TRUE(w.waitDiag("calibrating_waiting", -1, 1, "start calibrating")) << relay->output();
    w.publishDiag("calibration", 0);
    ASSERT_TRUE(w.waitDiag("calibrating_waiting", -1, 1, "start save param")) << relay->output();
  }
  static JointCmd command(float q) {
    JointCmd c;
    c.na = 6;
    c.q.assign(6, q);
    c.v.assign(6, 0.0f);
    c.tau.assign(6, 0.0f);
    c.kp.assign(6, 40.0f);
    c.kd.assign(6, 1.0f);
    c.mode.assign(6, 10);
    return c;
  }
  // The board's "dump": per slot the last record and the commanded range.
  struct Seen {
    bool any = false;
    long min = 0, max = 0;
    long kp = 0;
  };
  std::map<int, Seen> dump() {
    const size_t before = board->count("cmd 6 ");
    board->send("dump");
    EXPECT_TRUE(waitUntil([&] { return board->count("cmd 6 ") > before; }, 2s)) << board->output();
    std::map<int, Seen> out;
    const std::string text = board->output();
    static const std::regex line(R"(cmd (\d) cw=\d+ tau=-?\d+ pos=-?\d+ vel=-?\d+ kp=(-?\d+) kd=-?\d+ limit=\d+ mode=\d+ seen=(none|(-?\d+)\.\.(-?\d+)))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
      Seen s;
      s.kp = std::stol((*it)[2]);
      if ((*it)[3] != "none") {
        s.any = true;
        s.min = std::stol((*it)[4]);
        s.max = std::stol((*it)[5]);
      }
      out[std::stoi((*it)[1])] = s;  // the last dump wins
    }
    return out;
  }
  Upgrade::Response upgrade(const std::string& content, double timeout) {
    quor::ServiceClient<Upgrade> client("/srv/upgrade/fw");
    quor::nh()->serviceClient(client);
    // A loaded machine connects the bridge's service late: wait for it.
    EXPECT_TRUE(waitUntil([&] { return client.publisher.getNumSubscribers() > 0; }, 10s));
    Upgrade::Request req;
    Upgrade::Response res;
    req.cmd = Upgrade::Request::MANUAL;
    req.content = content;
    EXPECT_TRUE(client.call(req, res, timeout)) << content;
    return res;
  }
  static std::vector<uint8_t> image(const fs::path& p, size_t size, int seed) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 13 + seed);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
    return data;
  }
  static std::string received(const std::string& name, const std::vector<uint8_t>& data) {
    return "image " + name + " size=" + std::to_string(data.size()) +
           " sum=" + std::to_string(std::accumulate(data.begin(), data.end(), 0u));
  }
};

// Forged state packets with fault flags and far-off positions, from another
// address and from the board's address on another port: no fault, no such
// joint state, and when the board falls silent the link is still lost.
TEST_F(Safety, OnlyTheBoardFeedsTheBridge) {
  start();
  calibrated();
  Peer stranger("127.0.0.3", 0), wrongPort("127.0.0.2", 7899);
  ASSERT_TRUE(stranger.bound() && wrongPort.bound());
  std::atomic<bool> run{true};
  std::thread forger([&] {
    uint8_t seq = 0;
    while (run) {
      const auto p = statePacket(++seq, 0x0008, 123456, 0x0004);  // error flag, 12.3456 rad
      stranger.sendToBridge(p);
      wrongPort.sendToBridge(p);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  w.raw->clear();
  std::this_thread::sleep_for(400ms);
  const auto states = w.raw->take();
  EXPECT_GT(states.size(), 20u);
  for (const auto& s : states)
    for (float q : s.q) ASSERT_LT(std::fabs(q), 1.0f) << "a forged position reached the joint states";
  EXPECT_FALSE(w.hasDiag("ethercat", -1, 2, "Motor in damping mode")) << relay->output();
  EXPECT_EQ(relay->wait(0ms), -1) << relay->output();
  EXPECT_TRUE(relay->waitFor("is not from the board, dropped", 2s)) << relay->output();

  // The forged stream does not keep a dead link alive.
  board->send("silent");
  EXPECT_TRUE(w.waitDiag("ethercat", 0xE003, 2, "ecat relay udp live signal missing", 3s)) << relay->output();
  run = false;
  forger.join();
  EXPECT_TRUE(exitedNormally(relay->wait(5s))) << relay->output();
}

// Commands with NaN or infinity in any field are dropped by the bridge: the
// board never sees anything but the finite commands around them.
TEST_F(Safety, NonFiniteCommandNeverReachesTheBoard) {
  start();
  calibrated();
  std::atomic<int> phase{0};  // 0 good, 1 spoiled, 2 good, 3 stop
  std::thread controller([&] {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    int k = 0;
    while (phase != 3) {
      JointCmd c = command(0.3f);
      if (phase == 1) {
        switch (k++ % 5) {
          case 0: c.q[1] = nan; break;
          case 1: c.kp[2] = inf; break;
          case 2: c.kd[0] = nan; break;
          case 3: c.tau[4] = -inf; break;
          default: c.v[5] = nan; break;
        }
      }
      w.publishCmd(c);
      std::this_thread::sleep_for(2ms);
    }
  });
  const bool reached = waitUntil(
      [&] {
        const auto v = w.state->take();
        if (v.empty()) return false;
        for (float q : v.back().q)
          if (std::fabs(q - 0.3f) > 0.002f) return false;
        return true;
      },
      8s);
  ASSERT_TRUE(reached) << relay->output();
  board->send("watch");
  std::this_thread::sleep_for(100ms);
  phase = 1;
  std::this_thread::sleep_for(300ms);
  phase = 2;
  std::this_thread::sleep_for(100ms);
  const auto seen = dump();
  phase = 3;
  controller.join();
  ASSERT_EQ(seen.size(), 6u) << board->output();
  for (const auto& [slot, s] : seen) {
    ASSERT_TRUE(s.any) << "slot " << slot;
    // Every commanded position is the 0.3 rad target (either direction),
    // never the raw 0 a converted NaN would give.
    EXPECT_NEAR(std::labs(s.min), 3000, 2) << "slot " << slot << " min " << s.min;
    EXPECT_NEAR(std::labs(s.max), 3000, 2) << "slot " << slot << " max " << s.max;
    EXPECT_GT(s.kp, 0) << "slot " << slot;
  }
  EXPECT_TRUE(relay->waitFor("joint command with a non-finite value dropped", 1s)) << relay->output();
  EXPECT_EQ(relay->wait(0ms), -1);
  relay->signal(SIGTERM);
  EXPECT_TRUE(exitedNormally(relay->wait(5s))) << relay->output();
}

// An empty manual request with every image present upgrades all motors and
// then the board, and answers with the board's success.
TEST_F(Safety, FullUpgradeRunsToItsEnd) {
  const fs::path mcu = w.etc() / "mcu";
  const auto ecm = image(mcu / "ecm.bin", 261, 1);
  std::vector<std::vector<uint8_t>> motor;
  for (int k = 1; k <= 4; ++k)
    motor.push_back(image(mcu / ("motor_0" + std::to_string(k) + ".bin"), 100 + 70 * k, 10 + k));
  start({"--image-dir", w.root.string()});
  const auto res = upgrade("", 120.0);
  EXPECT_EQ(res.result, 0) << res.msg << relay->output();
  EXPECT_EQ(res.msg, "ecm upgrade success");
  EXPECT_TRUE(w.waitTask(9, "ecm upgrade success"));
  // Slots 1..6 take the leg images 1, 2, 3, 1, 2, 3; then the board image.
  for (int slot = 1; slot <= 6; ++slot)
    EXPECT_TRUE(board->waitFor(received("motor_" + std::to_string(slot), motor[(slot - 1) % 3]), 1s))
        << slot << board->output();
  EXPECT_TRUE(board->waitFor(received("board", ecm), 1s)) << board->output();
  EXPECT_FALSE(relay->output().find("Cannot open") != std::string::npos) << relay->output();
  EXPECT_EQ(relay->wait(0ms), -1);  // the full upgrade does not end the node
  relay->signal(SIGTERM);
  EXPECT_TRUE(exitedNormally(relay->wait(5s))) << relay->output();
}

// A board upgrade requested while the motors are being upgraded is refused
// at once, by both services; the motor upgrade completes.
TEST_F(Safety, SecondUpgradeIsRefusedWhileOneRuns) {
  const fs::path mcu = w.etc() / "mcu";
  image(mcu / "ecm.bin", 261, 1);
  std::vector<std::vector<uint8_t>> motor;
  for (int k = 1; k <= 4; ++k)
    motor.push_back(image(mcu / ("motor_0" + std::to_string(k) + ".bin"), 200 + k, 20 + k));
  start({"--image-dir", w.root.string()});
  Upgrade::Response motorRes;
  std::thread motors([&] { motorRes = upgrade("motor", 120.0); });
  ASSERT_TRUE(relay->waitFor("Sending Driver 1 OTA request", 10s)) << relay->output();

  const auto t0 = Clock::now();
  quor::ServiceClient<quor::std_srvs::SetBool> ecm("/srv/upgrade/ecm");
  quor::nh()->serviceClient(ecm);
  quor::std_srvs::SetBool::Request req;
  quor::std_srvs::SetBool::Response sres;
  req.data = true;
  ASSERT_TRUE(ecm.call(req, sres, 3.0));
  EXPECT_FALSE(sres.success);
  const auto res = upgrade("ecm", 3.0);
  EXPECT_EQ(res.result, -1);
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_TRUE(relay->waitFor("refused: an upgrade is running", 1s)) << relay->output();

  motors.join();
  EXPECT_EQ(motorRes.result, 0) << motorRes.msg << relay->output();
  EXPECT_EQ(motorRes.msg, "motor_07 upgrade success");
  for (int slot = 1; slot <= 6; ++slot)
    EXPECT_TRUE(board->waitFor(received("motor_" + std::to_string(slot), motor[(slot - 1) % 3]), 1s))
        << slot << board->output();
  EXPECT_EQ(board->count("image board"), 0u);
  EXPECT_TRUE(exitedNormally(relay->wait(10s))) << relay->output();  // a manual motor upgrade ends the node
}

// A full upgrade with one image missing or empty fails before anything is
// sent: no motor and no board image is touched, the node stays out of boot
// mode and keeps exchanging joints, and a later complete request runs.
TEST_F(Safety, FailedUpgradeLeavesTheRobotAsItWas) {
  const fs::path mcu = w.etc() / "mcu";
  image(mcu / "ecm.bin", 261, 1);
  image(mcu / "motor_01.bin", 150, 2);
  image(mcu / "motor_03.bin", 150, 4);
  image(mcu / "motor_04.bin", 150, 5);
  std::ofstream(mcu / "motor_02.bin").flush();  // empty
  start({"--image-dir", w.root.string()});
  auto res = upgrade("", 10.0);
  EXPECT_EQ(res.result, -1);
  EXPECT_EQ(res.msg, "upgrade fail, motor_02.bin dont exist");
  EXPECT_TRUE(w.waitTask(10, "upgrade fail, motor_02.bin dont exist"));
  w.raw->clear();
  EXPECT_TRUE(waitUntil([&] { return w.raw->size() > 50; }, 2s)) << "joint exchange goes on";
  EXPECT_EQ(board->count("image "), 0u) << board->output();
  EXPECT_EQ(board->count("boot"), 0u) << board->output();

  fs::remove(mcu / "motor_02.bin");
  res = upgrade("", 10.0);
  EXPECT_EQ(res.msg, "upgrade fail, motor_02.bin dont exist");
  image(mcu / "motor_02.bin", 150, 3);
  res = upgrade("", 60.0);
  EXPECT_EQ(res.result, 0) << res.msg << relay->output();
  EXPECT_EQ(res.msg, "ecm upgrade success");
  relay->signal(SIGTERM);
  EXPECT_TRUE(exitedNormally(relay->wait(5s))) << relay->output();
}

}  // namespace
