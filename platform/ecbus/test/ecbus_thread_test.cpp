// Concurrency: the real-time exchange at 1 kHz while other threads read
// states, SDOs and registers; producers and a consumer on the error list.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/ecbus/test/memory_wire.h"

namespace {

uint8_t IOmap[4096];

struct Rt {
  std::atomic<bool> stop{false};
  int expected = 0;
  int good = 0, other = 0;
};

void* rtLoop(void* p) {
  Rt* rt = static_cast<Rt*>(p);
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  bool sent = false;
  while (!rt->stop.load()) {
    next.tv_nsec += 1000000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      next.tv_sec++;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    if (sent) {
      int idx = 0;
      const int wkc = ec_receive_processdata(0, &idx);
      if (wkc == rt->expected) rt->good++;
      else rt->other++;
      (void)ec_get_proccessdata_state();
      (void)ec_get_proccessdata_dcdiff();
      (void)ec_DCtime;
    }
    sent = ec_send_overlap_processdata() == 1;
  }
  return nullptr;
}

TEST(Threads, ExchangeWhileOthersUseTheBus) {
  ecbus_test::drainErrors();
  ecbus_test::Wire w;
  w.open();
  ASSERT_EQ(ec_config_init(FALSE), 3);
  ASSERT_EQ(ec_statecheck(0, EC_STATE_PRE_OP, EC_TIMEOUTSTATE), EC_STATE_PRE_OP);
  ec_configdc();
  ASSERT_GT(ec_config_overlap_map(IOmap), 0);
  ASSERT_EQ(ec_statecheck(0, EC_STATE_SAFE_OP, EC_TIMEOUTSTATE), EC_STATE_SAFE_OP);
  ec_slave[0].state = EC_STATE_OPERATIONAL;
  ec_writestate(0);
  ASSERT_EQ(ec_statecheck(0, EC_STATE_OPERATIONAL, EC_TIMEOUTSTATE), EC_STATE_OPERATIONAL);
  Rt rt;
  rt.expected = ec_group[0].inputsWKC + 2 * ec_group[0].outputsWKC;
  pthread_t th;
  ASSERT_EQ(osal_thread_create_rt(&th, 128 * 1024, reinterpret_cast<void*>(&rtLoop), &rt), 1);
  std::atomic<bool> stop{false};
  std::atomic<int> states{0}, sdos{0}, regs{0}, failures{0};
  std::thread a([&] {
    while (!stop) {
      if (ec_readstate() != EC_STATE_OPERATIONAL) failures++;
      states++;
    }
  });
  std::thread b([&] {
    while (!stop) {
      uint32_t v = 0;
      int size = 4;
      if (ec_SDOread(uint16(1 + sdos % 3), 0x1018, 2, FALSE, &size, &v, EC_TIMEOUTRXM) != 1) failures++;
      sdos++;
    }
  });
  std::thread c([&] {
    while (!stop) {
      uint8_t r[20];
      if (ec_FPRD(0x1002, 0x0300, 20, r, EC_TIMEOUTRXM) != 1) failures++;
      regs++;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop = true;
  a.join();
  b.join();
  c.join();
  rt.stop = true;
  pthread_join(th, nullptr);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(states.load(), 10);
  EXPECT_GT(sdos.load(), 10);
  EXPECT_GT(regs.load(), 10);
  EXPECT_GT(rt.good, 500);
  EXPECT_EQ(rt.other, 0);
}

TEST(Threads, FourProducersOneConsumerOnTheErrorList) {
  ecbus_test::drainErrors();
  constexpr int kEach = 20000;
  const auto dropped0 = ecbus::stats().errorsDropped;
  std::atomic<int> running{4};
  std::vector<std::thread> prod;
  for (int p = 0; p < 4; ++p) {
    prod.emplace_back([p, &running] {
      for (int i = 0; i < kEach; ++i) ec_packeterror(uint16(p), uint16(i >> 16), 0, uint16(i));
      running--;
    });
  }
  std::vector<int> last(4, -1);
  int popped = 0;
  bool ordered = true;
  ec_errort e;
  while (running.load() > 0 || ec_iserror()) {
    if (ec_poperror(&e)) {
      const int i = (e.Index << 16) | e.ErrorCode;
      if (e.Slave > 3 || i <= last[e.Slave]) ordered = false;
      else last[e.Slave] = i;
      popped++;
    }
  }
  for (auto& t : prod) t.join();
  while (ec_poperror(&e)) popped++;
  EXPECT_TRUE(ordered);
  EXPECT_EQ(uint64_t(popped) + (ecbus::stats().errorsDropped - dropped0), uint64_t(4 * kEach));
  EXPECT_FALSE(ec_iserror());
}

}  // namespace
