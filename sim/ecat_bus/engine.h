#pragma once
// Simulated EtherCAT line: slave controllers (registers, SII, FMMUs, sync
// managers, AL states, distributed clock, CoE mailbox) with joint-board and
// CiA-402 devices behind them. Frames in, frames out.
#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ecsim {

class Slave;

class Engine {
 public:
  ~Engine();
  // Bus file (YAML); null and a message on a bad file.
  static std::unique_ptr<Engine> fromFile(const std::string& path, std::string* err);
  static std::unique_ptr<Engine> fromText(const std::string& yaml, std::string* err);

  // One Ethernet frame; the returned frame goes back to the master, an empty
  // one means the frame was lost.
  std::vector<uint8_t> handle(const uint8_t* frame, size_t len);
  // One control line (faults); false and a message when it is not understood.
  bool control(const std::string& line, std::string* err);

  // Time source in ns (default: the monotonic clock).
  void setClock(std::function<int64_t()> clock);
  // Receives one JSON object per line.
  void setLog(std::function<void(const std::string&)> log);

  bool linkDown() const;
  size_t slaveCount() const;
  uint64_t framesSeen() const;
  uint64_t malformedFrames() const;
  // Reference clock's system time now (ns).
  int64_t referenceTime();
  // Register bytes of slave n (1-based) as they are now; for tests.
  std::vector<uint8_t> peek(int n, uint16_t addr, uint16_t len);

 private:
  Engine();
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace ecsim
