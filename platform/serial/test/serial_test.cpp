// Serial port against a pseudo-terminal standing in for the device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "quor/testing/proc.h"
#include "platform/serial/serial.h"

namespace {

class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) slave_ = ptsname(master_);
  }
  ~Pty() { closeMaster(); }
  void write(const std::vector<uint8_t>& b) { ASSERT_EQ(::write(master_, b.data(), b.size()), (ssize_t)b.size()); }
  void closeMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  const std::string& slave() const { return slave_; }

 private:
  int master_ = -1;
  std::string slave_;
};

serial::Timeout imu_timeout() { return serial::Timeout(serial::Timeout::max(), 100, 0, 100, 0); }

TEST(Serial, OpensConfiguresAndReadsEveryByteUnchanged) {
  Pty pty;
  ASSERT_FALSE(pty.slave().empty());
  serial::Serial sp;
  sp.setTimeout(imu_timeout());
  sp.setBaudrate(921600);
  sp.setPort(pty.slave());
  sp.open();
  ASSERT_TRUE(sp.isOpen());
  // Bytes a cooked terminal would translate or swallow must pass unchanged.
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  pty.write(all);
  ASSERT_TRUE(sp.waitReadable());
  std::vector<uint8_t> got;
  uint8_t buf[1024];
  for (int tries = 0; got.size() < all.size() && tries < 50; ++tries) {
    const size_t n = sp.available();
    if (n == 0) {
      sp.waitReadable();
      continue;
    }
    const size_t r = sp.read(buf, std::min<size_t>(n, sizeof buf));
    got.insert(got.end(), buf, buf + r);
  }
  EXPECT_EQ(got, all);
  EXPECT_EQ(sp.available(), 0u);
  sp.close();
  EXPECT_FALSE(sp.isOpen());
}

TEST(Serial, TimeoutsBoundTheWaits) {
  Pty pty;
  serial::Serial sp(pty.slave(), 921600, imu_timeout());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(sp.waitReadable());
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(90));
  EXPECT_LT(waited, std::chrono::milliseconds(1000) * quortest::timeScale());

  pty.write({1, 2, 3});
  uint8_t buf[16];
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sp.read(buf, sizeof buf), 3u);  // partial read once the 100 ms run out
  waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(90));
  EXPECT_EQ(buf[2], 3);
}

TEST(Serial, OpenFailuresCarryText) {
  serial::Serial sp;
  sp.setPort("/nonexistent/ttyUSB9");
  try {
    sp.open();
    FAIL() << "open succeeded";
  } catch (const serial::IOException& e) {
    EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
    EXPECT_EQ(e.getErrorNumber(), ENOENT);
  }
  EXPECT_FALSE(sp.isOpen());
  serial::Serial empty;
  EXPECT_THROW(empty.open(), serial::IOException);
  EXPECT_THROW(empty.available(), serial::IOException);
  Pty pty;
  serial::Serial odd;
  odd.setPort(pty.slave());
  odd.setBaudrate(12345);
  EXPECT_THROW(odd.open(), serial::IOException);
  EXPECT_FALSE(odd.isOpen());
}

TEST(Serial, HangUpIsAnError) {
  Pty pty;
  serial::Serial sp(pty.slave(), 921600, imu_timeout());
  pty.closeMaster();
  EXPECT_THROW(sp.waitReadable(), serial::IOException);
}

TEST(Serial, ListsOnlySerialDevices) {
  for (const serial::PortInfo& p : serial::list_ports()) {
    EXPECT_TRUE(p.port.rfind("/dev/ttyUSB", 0) == 0 || p.port.rfind("/dev/ttyACM", 0) == 0) << p.port;
    EXPECT_FALSE(p.description.empty());
  }
}

}  // namespace
