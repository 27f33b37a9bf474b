#pragma once
// What tells the two brokers apart. Each program fills one profile at the
// start of main, before any session exists; the shared broker code reads it.
#include <cstdint>

namespace quor {

// Queue size of every mirrored subscriber (option "size").
extern int SUB_QUEUE_SIZE;
// CPU of the broker's own threads when 0 or more (unitagent option "affinity").
extern int CPU_AFFINITY;

struct AgentProfile {
  const char* node_name = "quoragent";
  int tcp_port = 11315;
  int udp_port = 11316;
  int udp_second_port = 11317;
  // Largest frame written; also the size of each reader buffer.
  uint32_t max_frame = 0x800040;
  // UDP frames travel as fragments with a 4-byte header (quoragent).
  bool udp_fragments = true;
  // The UDP reader's checksum and unknown-id lines at most once a second.
  bool throttle_udp_logs = false;
  // id-16 answer: the whole announcement and none over UDP (quoragent), or
  // a record with only the topic id, also over UDP (unitagent).
  bool full_negotiated_answer = true;
  // Publisher and subscriber mirrors older than this many seconds expire.
  int64_t expiry_s = 60;
  // Period of the request thread.
  int pass_ms = 500;
  // Per-address topic statistics on "/quorstatistics" (unitagent).
  bool topic_statistics = false;
};

AgentProfile& agentProfile();

inline AgentProfile quoragentProfile() { return AgentProfile(); }

inline AgentProfile unitagentProfile() {
  AgentProfile p;
  p.node_name = "unitagent";
  p.tcp_port = 21315;
  p.udp_port = 21316;
  p.udp_second_port = 21317;
  p.max_frame = 1500;
  p.udp_fragments = false;
  p.throttle_udp_logs = true;
  p.full_negotiated_answer = false;
  p.expiry_s = 20;
  p.pass_ms = 3000;
  p.topic_statistics = true;
  return p;
}

// Pins the calling thread to CPU_AFFINITY when that is 0 or more.
void pinAgentThread();

}  // namespace quor
