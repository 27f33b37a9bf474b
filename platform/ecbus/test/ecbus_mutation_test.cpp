// Damaged frames into both sides: the simulator gets mutated requests, the
// layer gets mutated replies. Nothing may read past a frame or crash; the
// damage is counted.
#include <random>

#include "platform/ecbus/src/frame.h"
#include "platform/ecbus/test/memory_wire.h"

namespace {

uint8_t IOmap[4096];

void mutate(std::mt19937& rng, std::vector<uint8_t>& f) {
  switch (rng() % 5) {
    case 0:  // flip bytes
      for (int k = 0, n = 1 + int(rng() % 4); k < n && !f.empty(); ++k) f[rng() % f.size()] ^= uint8_t(1 + rng() % 255);
      break;
    case 1:  // truncate
      f.resize(rng() % (f.size() + 1));
      break;
    case 2:  // extend with noise
      for (int k = 0, n = int(rng() % 64); k < n; ++k) f.push_back(uint8_t(rng()));
      break;
    case 3:  // header length fields
      if (f.size() > 23) {
        f[14 + rng() % 2] = uint8_t(rng());
        f[22 + rng() % 2] = uint8_t(rng());
      }
      break;
    default:  // a datagram header byte
      if (f.size() > 26) f[16 + rng() % 10] = uint8_t(rng());
  }
}

TEST(Mutation, DamagedFramesIntoBothSides) {
  ecbus_test::drainErrors();
  std::string err;
  auto engine = ecsim::Engine::fromText(ecbus_test::kLine, &err);
  ASSERT_TRUE(engine) << err;
  std::mt19937 rng(12345);
  std::vector<std::vector<uint8_t>> seen;
  int mode = 0;  // 0 clean, 1 damage replies, 2 damage requests
  ecsim::Engine* e = engine.get();
  ecbus::init_memory([&](const uint8_t* f, size_t n) {
    if (seen.size() < 400) seen.emplace_back(f, f + n);
    std::vector<uint8_t> req(f, f + n);
    if (mode == 2 && rng() % 3 == 0) mutate(rng, req);
    std::vector<uint8_t> r = e->handle(req.data(), req.size());
    if (mode == 1 && !r.empty() && rng() % 3 == 0) mutate(rng, r);
    return r;
  });
  ASSERT_EQ(ec_config_init(FALSE), 3);
  ASSERT_EQ(ec_statecheck(0, EC_STATE_PRE_OP, EC_TIMEOUTSTATE), EC_STATE_PRE_OP);
  ASSERT_GT(ec_config_overlap_map(IOmap), 0);
  const auto before = ecbus::stats().malformed;
  for (mode = 1; mode <= 2; ++mode) {
    for (int k = 0; k < 300; ++k) {
      ec_send_overlap_processdata();
      ec_receive_processdata(0);
      uint8_t b[8];
      int size = 8;
      ec_SDOread(uint16(1 + k % 3), 0x1018, 1, FALSE, &size, b, 20000);
      ec_FPRD(0x1001, 0x0300, 8, b, 3000);
      ec_readstate();
    }
  }
  mode = 0;
  EXPECT_GT(ecbus::stats().malformed, before);
  // Requests the layer made, damaged, straight into the simulator; and the
  // layer's parser on the same bytes.
  const uint64_t m0 = engine->malformedFrames();
  for (int k = 0; k < 20000; ++k) {
    std::vector<uint8_t> f = seen[size_t(k) % seen.size()];
    mutate(rng, f);
    auto r = engine->handle(f.data(), f.size());
    ecbus::Datagram d[16];
    int nd = 0;
    (void)ecbus::parseFrame(f.data(), f.size(), d, 16, &nd);
    if (!r.empty()) (void)ecbus::check_reply(seen[size_t(k) % seen.size()].data(), seen[size_t(k) % seen.size()].size(), r.data(), r.size());
  }
  EXPECT_GT(engine->malformedFrames(), m0);
  ecbus_test::drainErrors();
  // Still a working bus afterwards. A damaged request that is still a
  // well-formed frame reaches a slave as an ordinary command (how many there
  // were depends on the time-outs above, so on the machine's speed): it may
  // have written a station address or a state. As a master does after a
  // damaged bus, configure it again; then it must work.
  ASSERT_EQ(ec_config_init(FALSE), 3);
  ASSERT_EQ(ec_statecheck(0, EC_STATE_PRE_OP, EC_TIMEOUTSTATE), EC_STATE_PRE_OP);
  // A mailbox exchange left half done may still answer first: the first
  // request after it may need a repeat.
  uint32_t v = 0;
  int wkc = 0;
  for (int attempt = 0; attempt < 3 && wkc != 1; ++attempt) {
    int size = 4;
    wkc = ec_SDOread(3, 0x1018, 2, FALSE, &size, &v, EC_TIMEOUTRXM);
  }
  EXPECT_EQ(wkc, 1);
  ec_close();
}

}  // namespace
