#pragma once
// Veth harness of the EtherCAT tests. Link `ecat_veth_harness`: before main
// the test program moves into its own network namespace (so interface names
// are private and tests run in parallel). SimLine starts ecat_bus_sim with
// --veth: the simulator creates the pair, keeps its end in a namespace of its
// own (IPv6 off) and leaves only the master's end here; stop() reaps it and
// the pair goes with it. Without root the tests skip saying why.
#include <sys/types.h>

#include <string>
#include <vector>

namespace ecat_veth {

// Empty when the private namespace is in place, else why not.
const std::string& unavailable();

// Skips the current test when there is no private namespace.
#define ECAT_VETH_REQUIRE()                                                   \
  do {                                                                        \
    if (!::ecat_veth::unavailable().empty())                                  \
      GTEST_SKIP() << "veth test skipped: " << ::ecat_veth::unavailable();    \
  } while (0)

class SimLine {
 public:
  SimLine() = default;
  SimLine(const SimLine&) = delete;
  SimLine& operator=(const SimLine&) = delete;
  ~SimLine() { stop(); }
  // Writes the bus file and starts the simulator on the master end `ifname`;
  // false (and a message) when it does not come up within 5 s.
  bool start(const std::string& busYaml, const std::string& ifname, std::string* err);
  // Sends one control line; the simulator's answer ("ok" or "error ...").
  std::string control(const std::string& line);
  // The simulator's JSON-lines log so far.
  std::vector<std::string> log() const;
  void stop();
  pid_t pid() const { return pid_; }
  const std::string& ifname() const { return ifname_; }

 private:
  pid_t pid_ = -1;
  int ctl_ = -1;
  int out_ = -1;
  std::string dir_, ifname_, outBuf_;
  std::string readLine(int timeoutMs);
};

// Interface flags helpers in the caller's namespace.
bool interfaceExists(const std::string& name);
bool interfaceRunning(const std::string& name);
std::vector<std::string> interfaces();
std::string simBinary();

}  // namespace ecat_veth
