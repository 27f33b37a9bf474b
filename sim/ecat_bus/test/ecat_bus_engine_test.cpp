// The simulated line on its own: frames built here byte by byte from the
// datagram format, bus files and control lines.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sim/ecat_bus/engine.h"

namespace {

const char* kLine = R"(
slaves:
  - {device: joint_board, name: "A", motors: 2}
  - {device: joint_board, name: "B", motors: 2}
  - {device: cia402, motors: 1}
)";

std::unique_ptr<ecsim::Engine> line(const char* y = kLine) {
  std::string err;
  auto e = ecsim::Engine::fromText(y, &err);
  EXPECT_TRUE(e) << err;
  return e;
}

struct Dg {
  uint8_t cmd;
  uint16_t adp, ado;
  std::vector<uint8_t> data;
};

std::vector<uint8_t> frame(const std::vector<Dg>& dgs) {
  std::vector<uint8_t> f(14, 0xff);
  f[6] = 0x02;
  f[12] = 0x88;
  f[13] = 0xA4;
  f.push_back(0);
  f.push_back(0);
  for (size_t i = 0; i < dgs.size(); ++i) {
    const Dg& d = dgs[i];
    f.push_back(d.cmd);
    f.push_back(uint8_t(i));
    f.push_back(uint8_t(d.adp));
    f.push_back(uint8_t(d.adp >> 8));
    f.push_back(uint8_t(d.ado));
    f.push_back(uint8_t(d.ado >> 8));
    const uint16_t l = uint16_t(d.data.size() | (i + 1 < dgs.size() ? 0x8000 : 0));
    f.push_back(uint8_t(l));
    f.push_back(uint8_t(l >> 8));
    f.push_back(0);
    f.push_back(0);
    f.insert(f.end(), d.data.begin(), d.data.end());
    f.push_back(0);
    f.push_back(0);
  }
  const uint16_t h = uint16_t((f.size() - 16) | 0x1000);
  f[14] = uint8_t(h);
  f[15] = uint8_t(h >> 8);
  while (f.size() < 60) f.push_back(0);
  return f;
}

// Work counter of datagram k in a reply.
int wkcOf(const std::vector<uint8_t>& r, int k, std::vector<uint8_t>* data = nullptr) {
  size_t p = 16;
  for (int i = 0;; ++i) {
    const size_t len = (r[p + 6] | (r[p + 7] << 8)) & 0x7ff;
    if (i == k) {
      if (data) data->assign(r.begin() + long(p + 10), r.begin() + long(p + 10 + len));
      return r[p + 10 + len] | (r[p + 11 + len] << 8);
    }
    p += 12 + len;
  }
}

std::vector<uint8_t> roundTrip(ecsim::Engine& e, const std::vector<Dg>& dgs) {
  auto f = frame(dgs);
  return e.handle(f.data(), f.size());
}

TEST(Engine, WorkCountersOfEveryAddressingMode) {
  auto e = line();
  // Addresses 0x1001.. by position first.
  for (int i = 0; i < 3; ++i) {
    auto r = roundTrip(*e, {{2, uint16_t(-i), 0x0010, {uint8_t(1 + i), 0x10}}});
    ASSERT_EQ(wkcOf(r, 0), 1);
  }
  struct Case {
    const char* what;
    Dg dg;
    int wkc;
  } cases[] = {
      {"BRD", {7, 0, 0x0130, {0, 0}}, 3},
      {"BWR", {8, 0, 0x0101, {0, 0}}, 3},
      {"BRW", {9, 0, 0x0101, {0, 0}}, 9},
      {"APRD first", {1, 0, 0x0010, {0, 0}}, 1},
      {"APRD third", {1, 0xFFFE, 0x0010, {0, 0}}, 1},
      {"APRD beyond", {1, 0xFFFD, 0x0010, {0, 0}}, 0},
      {"APWR", {2, 0xFFFF, 0x0101, {0, 0}}, 1},
      {"APRW", {3, 0xFFFF, 0x0101, {0, 0}}, 3},
      {"FPRD", {4, 0x1002, 0x0010, {0, 0}}, 1},
      {"FPRD unknown", {4, 0x2002, 0x0010, {0, 0}}, 0},
      {"FPWR", {5, 0x1003, 0x0101, {0, 0}}, 1},
      {"FPRW", {6, 0x1001, 0x0101, {0, 0}}, 3},
      {"FRMW", {14, 0x1001, 0x0910, std::vector<uint8_t>(8, 0)}, 3},
      {"ARMW", {13, 0, 0x0910, std::vector<uint8_t>(8, 0)}, 3},
      {"LRD no FMMU", {10, 0, 0, std::vector<uint8_t>(8, 0)}, 0},
      {"LRW no FMMU", {12, 0, 0, std::vector<uint8_t>(8, 0)}, 0},
      {"NOP", {0, 0, 0, {0, 0}}, 0},
      {"outside memory", {4, 0x1001, 0x1FFF, {0, 0}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = roundTrip(*e, {c.dg});
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(wkcOf(r, 0), c.wkc);
  }
  // Broadcast reads OR the slaves' values: one in PRE-OP failing, others INIT.
  roundTrip(*e, {{5, 0x1002, 0x0120, {0x04, 0}}});  // INIT -> SAFE-OP refused
  std::vector<uint8_t> d;
  auto r = roundTrip(*e, {{7, 0, 0x0130, {0, 0}}});
  wkcOf(r, 0, &d);
  EXPECT_EQ(d[0], 0x11);
  // Several datagrams in one frame keep their own counters.
  r = roundTrip(*e, {{7, 0, 0x0000, {0, 0}}, {4, 0x1003, 0x0010, {0, 0}}, {1, 0xFFFF, 0x0010, {0, 0}}});
  EXPECT_EQ(wkcOf(r, 0), 3);
  EXPECT_EQ(wkcOf(r, 1), 1);
  EXPECT_EQ(wkcOf(r, 2, &d), 1);
  EXPECT_EQ(d[0] | (d[1] << 8), 0x1002);
}

TEST(Engine, MalformedFramesAreDroppedAndCounted) {
  auto e = line();
  const auto good = frame({{7, 0, 0x0000, {0, 0}}});
  struct Case {
    const char* what;
    std::vector<uint8_t> f;
  } cases[] = {
      {"empty", {}},
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 14)},
      {"other ethertype", [&] { auto f = good; f[13] = 0x00; return f; }()},
      {"not datagrams", [&] { auto f = good; f[15] = 0x20; return f; }()},
      {"length past the frame", [&] { auto f = good; f[14] = 0xff; f[15] = 0x17; return f; }()},
      {"datagram past the body", [&] { auto f = good; f[22] = 0x40; return f; }()},
      {"more flag, nothing more", [&] { auto f = good; f[23] |= 0x80; return f; }()},
      {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + 20)},
  };
  uint64_t before = e->malformedFrames();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(e->handle(c.f.data(), c.f.size()).empty());
    EXPECT_EQ(e->malformedFrames(), ++before);
  }
  EXPECT_EQ(wkcOf(e->handle(good.data(), good.size()), 0), 3);
}

TEST(Engine, BadBusFilesGetClearErrors) {
  struct Case {
    const char* yaml;
    const char* message;
  } cases[] = {
      {"slaves: [", "not YAML"},
      {"foo: 1", "needs a 'slaves' list"},
      {"slaves: []", "1 to 60 slaves"},
      {"slaves: [{device: robot}]", "device must be"},
      {"slaves: [{device: cia402, colour: red}]", "unknown key 'colour'"},
      {"slaves: [{motors: 0x20}]", "motors must be 1 to 8"},
      {"slaves: [{vendor: lots}]", "bad value for 'vendor'"},
      {"slaves: [{name: 0123456789012345678901234567890123456789x}]", "longer than 40"},
      {"slaves: [{}]\nfaults: [\"explode 1\"]", "unknown command 'explode'"},
      {"slaves: [{}]\nfaults: [\"silent 7\"]", "slave number 1..1"},
      {"slaves: [{}]\nfaults: {a: 1}", "list of control lines"},
      {"slaves: [{}]\nextra: 1", "unknown key 'extra'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    std::string err;
    EXPECT_FALSE(ecsim::Engine::fromText(c.yaml, &err));
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  std::string err;
  EXPECT_FALSE(ecsim::Engine::fromFile("/nonexistent/bus.yaml", &err));
  EXPECT_NE(err.find("cannot read"), std::string::npos);
}

TEST(Engine, ControlLines) {
  auto e = line();
  const char* good[] = {"link down", "link up", "silent 2", "silent off", "powercycle 1", "safeop_error 3",
                        "refuse 1 OP 3", "port1_open", "port1_open off", "drop 2", "fault 1 2 0x14",
                        "warning 2 1 4", "clear 1 2", "no_echo 2", "no_echo 2 off", "dc_offset 1 -5000",
                        "dc_drift 2 25.5", "counter 3 19 255", ""};
  for (const char* l : good) {
    std::string err;
    EXPECT_TRUE(e->control(l, &err)) << l << ": " << err;
  }
  const char* bad[] = {"link sideways", "silent", "silent 0", "powercycle 4", "refuse 1 FLY 2", "refuse 1 OP 0",
                       "fault 1 3 1",  "fault 1", "dc_drift 1 5000", "dc_drift 1 x", "counter 1 20 1",
                       "drop -1",      "teleport"};
  for (const char* l : bad) {
    std::string err;
    EXPECT_FALSE(e->control(l, &err)) << l;
    EXPECT_FALSE(err.empty()) << l;
  }
  // Faults act: two frames dropped, then answers again; silent from 1 = nothing.
  std::string err;
  ASSERT_TRUE(e->control("drop 2", &err));
  const auto f = frame({{7, 0, 0x0000, {0, 0}}});
  EXPECT_TRUE(e->handle(f.data(), f.size()).empty());
  EXPECT_TRUE(e->handle(f.data(), f.size()).empty());
  EXPECT_FALSE(e->handle(f.data(), f.size()).empty());
  ASSERT_TRUE(e->control("silent 1", &err));
  EXPECT_TRUE(e->handle(f.data(), f.size()).empty());
  ASSERT_TRUE(e->control("silent 3", &err));
  EXPECT_EQ(wkcOf(e->handle(f.data(), f.size()), 0), 2);
}

TEST(Program, RefusesBadCommandLinesAndFiles) {
  const char* b = std::getenv("QUOR_BUILD_DIR");
  const std::string bin = std::string(b ? b : ".") + "/bin/ecat_bus_sim";
  char dir[] = "/tmp/ecat_prog_XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string badFile = std::string(dir) + "/bad.yaml";
  std::ofstream(badFile) << "slaves: [{device: toaster}]\n";
  struct Case {
    std::string args;
    int status;
    const char* message;
  } cases[] = {
      {"", 2, "usage"},
      {"--bus", 2, "usage"},
      {"--bus x --veth a --ifname b", 2, "usage"},
      {"--frobnicate", 2, "unknown option"},
      {"--bus " + badFile + " --ifname lo", 1, "device must be"},
      {"--bus /nonexistent --ifname lo", 1, "cannot read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string cmd = bin + " " + c.args + " 2>&1 </dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    const int st = pclose(p);
    EXPECT_EQ(WEXITSTATUS(st), c.status);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  std::remove(badFile.c_str());
  rmdir(dir);
}

}  // namespace
