#pragma once
// What every block of the transport shares: byte buffers, topic names and the
// core's own diagnostics.
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quor {
namespace core {

using Bytes = std::vector<uint8_t>;

// "name" and "/name" are one topic.
std::string normalizeTopic(const std::string& topic);

// Room for one passed descriptor in a message's control data.
struct PassedFd {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  // Makes `msg` pass `fd` (which must stay open until it is sent).
  void attach(msghdr& msg, int fd) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
};

// Internal diagnostics of the core: standard error only, never the graph
// (the core may hold its locks).
void coreLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace core
}  // namespace quor
