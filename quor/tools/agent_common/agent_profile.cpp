#include "quor/tools/agent_common/agent_profile.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "quor/os/core.h"

namespace quor {

int SUB_QUEUE_SIZE = 50;
int CPU_AFFINITY = -1;

AgentProfile& agentProfile() {
  static AgentProfile profile;
  return profile;
}

void pinAgentThread() {
  if (CPU_AFFINITY >= 0) quor::cpu::setaffinity(CPU_AFFINITY);
}

bool udpLogAllowed(const char* text) {
  static std::mutex mutex;
  static std::map<std::string, std::chrono::system_clock::time_point> stamps;
  const auto now = std::chrono::system_clock::now();
  std::lock_guard<std::mutex> lock(mutex);
  auto it = stamps.find(text);
  if (it != stamps.end()) {
    const auto since = now - it->second;
    if (since >= std::chrono::milliseconds(0) && since <= std::chrono::seconds(1)) return false;
  }
  stamps[text] = now;
  return true;
}

std::string cleanSessionName(const std::string& name) {
  constexpr size_t kMaxName = 256;
  std::string out = name.substr(0, kMaxName);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

}  // namespace quor
