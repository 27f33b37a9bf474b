#pragma once
// The bus layer on an in-memory wire to the simulated line, with a virtual
// clock for the slaves and the simulator's JSON-lines log kept for checks.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ecbus/ecbus.h"
#include "sim/ecat_bus/engine.h"

namespace ecbus_test {

// Two joint boards (named) and a CiA-402 drive whose EEPROM has no name.
inline const char* kLine = R"(
hop_delay_ns: 700
slaves:
  - {device: joint_board, name: "ZK-JB4", vendor: 0x5a4b, product: 0x1001, revision: 3, motors: 4, guard: 0x1234, confirm: 0x4321}
  - {device: joint_board, name: "ZK-JB4", vendor: 0x5a4b, product: 0x1001, revision: 3, motors: 4, ebus_current: 250}
  - {device: cia402, vendor: 0x9a, product: 0x30924, motors: 1, clock_offset_ns: 123456789}
)";

struct Wire {
  std::unique_ptr<ecsim::Engine> engine;
  std::atomic<int64_t> now{5'000'000'000LL};
  std::mutex mu;
  std::vector<std::string> log;

  void open(const char* yaml = kLine) {
    std::string err;
    engine = ecsim::Engine::fromText(yaml, &err);
    ASSERT_TRUE(engine) << err;
    engine->setClock([this] { return now.load(); });
    engine->setLog([this](const std::string& l) {
      std::lock_guard<std::mutex> lk(mu);
      log.push_back(l);
    });
    ecsim::Engine* e = engine.get();
    ecbus::init_memory([e](const uint8_t* f, size_t n) { return e->handle(f, n); });
  }
  ~Wire() { ec_close(); }
  std::vector<std::string> lines(const std::string& needle) {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::string> out;
    for (auto& l : log)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  void clearLog() {
    std::lock_guard<std::mutex> lk(mu);
    log.clear();
  }
  void control(const std::string& line) {
    std::string err;
    ASSERT_TRUE(engine->control(line, &err)) << err;
  }
};

inline void drainErrors() {
  ec_errort e;
  while (ec_poperror(&e)) {
  }
}

}  // namespace ecbus_test
