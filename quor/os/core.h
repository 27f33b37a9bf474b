#pragma once
// Process-level calls of the middleware core (libquorlib): node life cycle,
// ids, caller ids, install paths, logging and CPU pinning. Kept free of heavy
// includes because every program includes it.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quor {

// Bytes of the caller id that precedes every encoded message from another
// process: the sender's node name, NUL padded.
constexpr int CALLER_ID_SIZE = 32;

// Makes the process a node. `shutdown_callback` is called once, on an
// ordinary thread, when the process is asked to stop (SIGTERM, SIGINT); it
// is expected to call quor::shutdown(). An empty callback makes the library
// call quor::shutdown() itself. Returns false when the node could not join.
bool init(const std::string& name, const std::function<void()>& shutdown_callback, int node_type = 0,
          const std::string& host = "127.0.0.1", bool flag = true);
// Blocks until quor::shutdown().
void spin();
// Ends spin(), makes nh()->ok() false and withdraws the node from the graph.
void shutdown();

std::string getNodeName();
void setNodeName(const std::string& name);

namespace guid {
// A new process-unique 32-bit id (never 0).
uint32_t uint32();
// A new unique id text (RFC 4122 version 4 form).
std::string uuid();
}  // namespace guid

// Reads the caller id text at the start of a received frame ("" when the
// frame is shorter than CALLER_ID_SIZE).
std::string getCallerId(const uint8_t* buffer, int length);
// Writes `id` (cut to CALLER_ID_SIZE bytes, NUL padded) at the start of a
// frame; false when the frame is shorter than CALLER_ID_SIZE.
bool setCallerId(uint8_t* buffer, int length, const std::string& id);

// One known endpoint: topic, type string, MD5, node name.
struct ShapeTopicInfo {
  std::string topic;
  std::string type;
  std::string md5;
  std::string node;
  const std::string& operator[](int i) const;
};
// Services of the graph: one entry per service server, its request topic
// ("<service>|svc") first and its MD5 third.
void getServiceList(std::vector<ShapeTopicInfo>& list);
// Rises whenever getServiceList() may give another list: a caller keeps the
// list and reads it again only then.
uint64_t serviceListVersion();

namespace path {
// QUOR_ROOT, default "/opt/zelk/install".
std::string root();
// root() + "/etc".
std::string etc();
}  // namespace path

namespace param {
// The configuration directory, without a trailing slash (same as path::etc()).
std::string getQUOREtcPath();
}  // namespace param

enum TraceLevel { TRACE_DEBUG = 1, TRACE_INFO = 2, TRACE_WARN = 4, TRACE_ERROR = 8, TRACE_FATAL = 16 };

// One printf-style log record. Before init it goes to standard error only;
// after init it is also sent as a quor_msgs/Log on "/quorout".
void mtrace(int level, const char* file, int line, const char* function, bool flag, const char* format, ...)
    __attribute__((format(printf, 6, 7)));

namespace cpu {
// Pins the calling thread to one CPU; false (the thread stays where it is)
// when the CPU does not exist or is not one the process was started on.
bool setaffinity(int cpu);
}  // namespace cpu

}  // namespace quor

#define QUOR_TRACE(level, ...) ::quor::mtrace((level), __FILE__, __LINE__, __func__, true, __VA_ARGS__)
