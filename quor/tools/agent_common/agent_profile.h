#pragma once
// What tells the two brokers apart. Each program fills one profile at the
// start of main, before any session exists; the shared broker code reads it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

  // Settings shared by both programs (environment, read by
  // loadAgentSettings()).
  // QUOR_AGENT_LISTEN_ADDR: IPv4 address of the TCP, UDP and websocket ports.
  std::string listen_addr = "0.0.0.0";
  // QUOR_AGENT_MAX_SESSIONS: TCP and websocket sessions open at once.
  int max_sessions = 64;
  // QUOR_AGENT_MAX_MIRRORS: mirrors (all four kinds) one session may hold;
  // the shared UDP session gets the same number per client address.
  int max_mirrors = 128;
  // QUOR_AGENT_QUEUE_BYTES: bytes of frames one TCP or websocket session may
  // hold waiting for a slow client; frames beyond it are dropped.
  size_t queue_bytes = 16u << 20;
  // QUOR_AGENT_REMOTE_WRITE: topics, services and diagnostic names remote
  // clients may write besides the shipped allow-list (remote_policy.h);
  // each entry with a leading "/".
  std::vector<std::string> remote_write;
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

// Reads the settings above from the environment into agentProfile(); a
// value that does not parse keeps the default and is logged.
void loadAgentSettings();

// Process-wide count of open TCP and websocket sessions against
// max_sessions: false (and nothing taken) when all are in use.
bool acquireSessionSlot();
void releaseSessionSlot();
int openSessions();

// Pins the calling thread to CPU_AFFINITY when that is 0 or more.
void pinAgentThread();

}  // namespace quor
