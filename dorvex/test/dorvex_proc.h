#pragma once
// The real dorvex as a process of a test, with the harness's environment.
#include <signal.h>

#include <map>
#include <memory>
#include <string>

#include "dorvex/testing/harness.h"

namespace dorvex_test {

class DorvexProc {
 public:
  DorvexProc(const Env& env, const std::map<std::string, std::string>& extra = {}) {
    auto vars = env.vars;
    vars["QUOR_LOG_SCREEN"] = "1";
    vars["QUOR_LOG_LEVEL"] = "1";
    for (const auto& kv : extra) vars[kv.first] = kv.second;
    child_.reset(new launch_test::Child({launch_test::binDir() + "/dorvex"}, vars));
  }
  // All three ports accept connections.
  bool ready(double timeout_s = 10) {
    return waitPort(10000, timeout_s) && waitPort(10001, timeout_s) && waitPort(10002, timeout_s);
  }
  pid_t pid() const { return child_->pid(); }
  std::string out() const { return child_->out() + child_->err(); }
  void signal(int sig) { child_->signal(sig); }
  int waitExit(double timeout_s) { return child_->waitExit(timeout_s); }
  bool waitOut(const std::string& text, double timeout_s) const {
    const long long end = nowMs() + static_cast<long long>(timeout_s * 1000);
    do {
      if (out().find(text) != std::string::npos) return true;
      usleep(20000);
    } while (nowMs() < end);
    return false;
  }
  // Resident memory in KiB.
  long rssKiB() const {
    const std::string s = readFile("/proc/" + std::to_string(pid()) + "/status");
    const size_t p = s.find("VmRSS:");
    return p == std::string::npos ? -1 : std::atol(s.c_str() + p + 6);
  }

 private:
  std::unique_ptr<launch_test::Child> child_;
};

}  // namespace dorvex_test
