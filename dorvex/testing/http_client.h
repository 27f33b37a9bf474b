#pragma once
// Clients of the robot manager's HTTP port for the tests: raw sockets (exact
// bytes, pieces with pauses between them) and multipart forms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace dorvex_test {

constexpr int kHttpPort = 8080;

// `from`: the client's own address (another loopback address, say), or
// null for any.
inline int httpConnect(int port = kHttpPort, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline void sendBytes(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Everything the server sends until it closes.
inline std::string readToClose(int fd, double timeout_s = 15) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends the pieces with a pause after each, then reads the whole reply.
inline std::string rawExchange(const std::vector<std::string>& pieces, int pause_ms = 0) {
  const int fd = httpConnect();
  if (fd < 0) return "(no connection)";
  for (const auto& p : pieces) {
    sendBytes(fd, p);
    if (pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  std::string r = readToClose(fd);
  ::close(fd);
  return r;
}

inline std::string rawExchange(const std::string& request) { return rawExchange(std::vector<std::string>{request}); }

// One request from the client address `from`.
inline std::string rawExchangeFrom(const char* from, const std::string& request) {
  const int fd = httpConnect(kHttpPort, from);
  if (fd < 0) return "(no connection)";
  sendBytes(fd, request);
  std::string r = readToClose(fd);
  ::close(fd);
  return r;
}

constexpr const char* kBoundary = "------------------------d0rvexB0undary42";

// A form of one part: a plain value, or a file when `filename` is given.
inline std::string formBody(const std::string& name, const std::string& value, const std::string& filename = "") {
  std::string b = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
  if (!filename.empty()) b += "; filename=\"" + filename + "\"\r\nContent-Type: application/octet-stream";
  b += "\r\n\r\n" + value + "\r\n--" + kBoundary + "--\r\n";
  return b;
}

// A POST request with a form body; `headers` end in "\r\n" each.
inline std::string formRequest(const std::string& path, const std::string& body, const std::string& headers = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "Content-Type: multipart/form-data; boundary=" + kBoundary + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string cookieHeader(const std::string& token) { return "Cookie: dorvex_session=" + token + "\r\n"; }

}  // namespace dorvex_test
