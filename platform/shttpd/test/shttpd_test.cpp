// The embedded HTTP server driven by shttpd_poll() on a thread of the test,
// with raw-socket clients that control exactly which bytes arrive when.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/shttpd/shttpd.h"
#include "quor/testing/netns.h"
#include "quor/testing/proc.h"

namespace {

// The servers listen on ports picked free a moment before: in a network of
// their own (where the test may make one) no other program takes such a port
// in between. Before any thread starts; elsewhere the shared network serves.
class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!quortest::privateNetwork()) std::fprintf(stderr, "shttpd_test: no private network, using the host's\n");
  }
};
const auto* g_network = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

using Clock = std::chrono::steady_clock;

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// `from` picks the client's loopback address 127.0.0.<from>: one address may
// hold only so many connections.
int connectTo(int port, int from = 1) {
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(from));
    ::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Everything until the server closes (or the time is up).
std::string readAll(int fd, double timeout_s = 5) {
  std::string out;
  const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(timeout_s * 1000));
  char buf[65536];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// What the handlers saw.
struct Call {
  int request;          // which request (its state number)
  std::string offered;  // in.buf[0..in.len)
  unsigned flags;
  std::thread::id thread;
};

std::mutex g_mutex;
std::vector<Call> g_calls;
std::atomic<int> g_next{1};

int requestOf(shttpd_arg* arg) {
  if (!arg->state) arg->state = reinterpret_cast<void*>(static_cast<intptr_t>(g_next++));
  return static_cast<int>(reinterpret_cast<intptr_t>(arg->state));
}

void record(shttpd_arg* arg) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.push_back({requestOf(arg), std::string(arg->in.buf, static_cast<size_t>(arg->in.len)), arg->flags,
                     std::this_thread::get_id()});
}

// Whole-body endpoint: echoes the body and a header.
void echo(shttpd_arg* arg) {
  record(arg);
  const char* h = shttpd_get_header(arg, "x-probe");
  shttpd_printf(arg, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n%s|", h ? h : "(none)");
  // The body may hold anything: append it raw.
  shttpd_printf(arg, "%.*s", arg->in.len, arg->in.buf);
  arg->in.num_bytes = arg->in.len;
  arg->flags |= SHTTPD_END_OF_OUTPUT;
}

// Streamed endpoint: consumes whole lines only, so a partial line must be
// offered again; ends after the line "end".
void lines(shttpd_arg* arg) {
  record(arg);
  if (arg->flags & SHTTPD_CONNECTION_ERROR) return;
  std::string got(arg->in.buf, static_cast<size_t>(arg->in.len));
  const size_t last = got.rfind('\n');
  if (last == std::string::npos) return;
  arg->in.num_bytes = static_cast<int>(last + 1);
  if (got.compare(0, last + 1, "end\n") == 0 || got.find("\nend\n") != std::string::npos) {
    shttpd_printf(arg, "HTTP/1.0 200 OK\r\n\r\ndone");
    arg->flags |= SHTTPD_END_OF_OUTPUT;
  }
}

// Whole-body endpoint that answers the first `g_release` requests (in the
// order they came) and holds the others; counts requests.
std::atomic<int> g_release{0};
std::atomic<int> g_held{0};
void hold(shttpd_arg* arg) {
  if (arg->flags & SHTTPD_CONNECTION_ERROR) return;
  if (!arg->state) arg->state = reinterpret_cast<void*>(static_cast<intptr_t>(++g_held));
  if (reinterpret_cast<intptr_t>(arg->state) > g_release) return;
  shttpd_printf(arg, "HTTP/1.0 200 OK\r\n\r\nheld");
  arg->flags |= SHTTPD_END_OF_OUTPUT;
}

// True once the server has closed `fd` (end of stream or reset).
bool closedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_calls.clear();
    }
    g_release = 0;
    g_held = 0;
    port_ = freePort();
    const std::string p = std::to_string(port_);
    const char* argv[] = {"prog", "-ports", p.c_str(), "-root", "/nowhere", "-threads", "1"};
    ctx_ = shttpd_init(7, const_cast<char**>(argv));
    ASSERT_NE(ctx_, nullptr);
    shttpd_register_uri(ctx_, "/echo", echo, nullptr);
    shttpd_register_uri(ctx_, "/upload", lines, nullptr);
    shttpd_register_uri(ctx_, "/hold", hold, nullptr);
    thread_ = std::thread([this] {
      while (!stop_) shttpd_poll(ctx_, 100);
      shttpd_fini(ctx_);
    });
  }
  void TearDown() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
  }
  bool waitCalls(size_t n, double timeout_s = 5) {
    const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(timeout_s * 1000));
    while (Clock::now() < end) {
      if (calls().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  int port_ = 0;
  shttpd_ctx* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST_F(Server, HeadSplitOverManyReadsGivesTheWholeBodyInTheFirstCall) {
  const std::string body = "a=1&b=\r\n--two\r\n";
  const std::string req = post("/echo", body, "X-Probe: split\r\n");
  int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  for (char c : req) {
    sendAll(fd, std::string(1, c));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(readAll(fd), "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nsplit|" + body);
  ::close(fd);
  const auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].offered, body);
}

TEST_F(Server, StreamedBodyInOneBytePiecesArrivesWholeAndInOrder) {
  std::string body;
  for (int i = 0; i < 40; ++i) body += "line " + std::to_string(i) + "\n";
  body += "end\n";
  int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  const std::string req = post("/upload", body);
  const size_t head = req.size() - body.size();
  sendAll(fd, req.substr(0, head));
  for (char c : body) {
    sendAll(fd, std::string(1, c));
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  EXPECT_EQ(readAll(fd), "HTTP/1.0 200 OK\r\n\r\ndone");
  ::close(fd);
  // Joining what each call consumed (whole lines) gives the body back; a
  // partial line is offered again at the front of the next call.
  std::string joined, carry;
  for (const auto& c : calls()) {
    ASSERT_EQ(c.flags & SHTTPD_CONNECTION_ERROR, 0u);
    ASSERT_LE(c.offered.size(), kShttpdPieceSize);
    ASSERT_EQ(c.offered.compare(0, carry.size(), carry), 0) << "unconsumed bytes were not offered again";
    const size_t last = c.offered.rfind('\n');
    if (last == std::string::npos) {
      carry = c.offered;
      continue;
    }
    joined += c.offered.substr(0, last + 1);
    carry = c.offered.substr(last + 1);
  }
  EXPECT_EQ(joined, body);
}

TEST_F(Server, StreamedPiecesNeverExceedTheBufferAndUnconsumedBytesComeFirst) {
  // 3 full pieces of one line without a newline: the handler consumes
  // nothing until the newline, so the buffer fills and waits.
  std::string body(kShttpdPieceSize - 10, 'x');
  body += "\nend\n";
  int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  sendAll(fd, post("/upload", body));
  EXPECT_EQ(readAll(fd), "HTTP/1.0 200 OK\r\n\r\ndone");
  ::close(fd);
  size_t longest = 0;
  for (const auto& c : calls()) {
    EXPECT_LE(c.offered.size(), kShttpdPieceSize);
    longest = std::max(longest, c.offered.size());
  }
  EXPECT_GE(longest, kShttpdPieceSize - 9);  // the whole first line in one offer
}

TEST_F(Server, ClientGoneMidBodyGivesOneCallWithTheErrorFlag) {
  int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  const std::string req = "POST /upload HTTP/1.1\r\nContent-Length: 1000\r\n\r\nfirst\nsecond";
  sendAll(fd, req);
  ASSERT_TRUE(waitCalls(2));
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const auto c = calls();
  size_t errors = 0;
  for (size_t i = 0; i < c.size(); ++i)
    if (c[i].flags & SHTTPD_CONNECTION_ERROR) {
      ++errors;
      EXPECT_EQ(i, c.size() - 1) << "a call after the error call";
    }
  EXPECT_EQ(errors, 1u);
}

TEST_F(Server, TwoRequestsInterleaveOnThePollingThread) {
  int a = connectTo(port_), b = connectTo(port_);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  sendAll(a, "POST /upload HTTP/1.1\r\nContent-Length: 100\r\n\r\nA1\n");
  ASSERT_TRUE(waitCalls(2));
  sendAll(b, "POST /upload HTTP/1.1\r\nContent-Length: 100\r\n\r\nB1\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sendAll(a, "A2\nend\n");
  EXPECT_EQ(readAll(a), "HTTP/1.0 200 OK\r\n\r\ndone");
  sendAll(b, "end\n");
  EXPECT_EQ(readAll(b), "HTTP/1.0 200 OK\r\n\r\ndone");
  ::close(a);
  ::close(b);
  // A's calls go on while B's request is open, all on one thread.
  const auto c = calls();
  ASSERT_FALSE(c.empty());
  int first_a = -1, first_b = -1, a_after_b = -1;
  for (size_t i = 0; i < c.size(); ++i) {
    EXPECT_EQ(c[i].thread, c[0].thread);
    if (c[i].offered.find("A1") != std::string::npos && first_a < 0) first_a = static_cast<int>(i);
    if (c[i].offered.find("B1") != std::string::npos && first_b < 0) first_b = static_cast<int>(i);
    if (first_b >= 0 && c[i].offered.find("A2") != std::string::npos) a_after_b = static_cast<int>(i);
  }
  EXPECT_GE(first_a, 0);
  EXPECT_GT(first_b, first_a);
  EXPECT_GT(a_after_b, first_b);
  EXPECT_NE(c[static_cast<size_t>(first_a)].request, c[static_cast<size_t>(first_b)].request);
}

TEST_F(Server, UnregisteredPathsGet404AndNoHandlerRuns) {
  for (const char* path : {"/upload/", "/etc/passwd", "/ECHO", "/", "/echo/../echo2"}) {
    int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    sendAll(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(readAll(fd), "HTTP/1.0 404 Not Found\r\n\r\n") << path;
    ::close(fd);
  }
  EXPECT_TRUE(calls().empty());
  // A query string does not change the path.
  int fd = connectTo(port_);
  sendAll(fd, "GET /echo?x=1 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(readAll(fd), "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n(none)|");
  ::close(fd);
}

TEST_F(Server, Expect100ContinueIsAnsweredBeforeTheBody) {
  for (const char* path : {"/echo", "/upload"}) {
    int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    sendAll(fd, std::string("POST ") + path + " HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    std::string got;
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1) << path;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n") << path;
    sendAll(fd, "end\n");
    const std::string reply = readAll(fd);
    EXPECT_NE(reply.find("HTTP/1.0 200 OK\r\n"), std::string::npos) << path << reply;
    ::close(fd);
  }
}

TEST_F(Server, OversizeWholeBodyGets413AndTheHandlerNeverRuns) {
  int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  sendAll(fd, "POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(kShttpdMaxBody + 1) + "\r\n\r\nxx");
  EXPECT_EQ(readAll(fd), "HTTP/1.0 413\r\n\r\nPayload Too Large");
  ::close(fd);
  EXPECT_TRUE(calls().empty());
}

TEST_F(Server, LongReplyIsNeverCut) {
  const std::string body(200000, 'q');
  int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  sendAll(fd, post("/echo", body));
  EXPECT_EQ(readAll(fd), "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n(none)|" + body);
  ::close(fd);
}

TEST_F(Server, MoreThan64ConnectionsWaitInTheBacklog) {
  std::vector<int> busy;
  // From five addresses, each below the per-address cap, whole requests
  // whose handler holds them; 64 are taken in, the rest wait.
  for (int i = 0; i < 70; ++i) {
    busy.push_back(connectTo(port_, 2 + i / 14));
    sendAll(busy.back(), post("/hold", "x"));
    if (i < kShttpdMaxConnections) {
      ASSERT_TRUE(quortest::waitUntil([&] { return g_held.load() == i + 1; }, 5)) << i;
    }
  }
  // The 71st is served once some of the others go.
  int fd = connectTo(port_, 7);
  ASSERT_GE(fd, 0);
  sendAll(fd, post("/echo", "late"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "served beyond 64 connections";
  g_release = 10;
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(readAll(busy[i]), "HTTP/1.0 200 OK\r\n\r\nheld") << i;
    ::close(busy[i]);
  }
  EXPECT_EQ(readAll(fd), "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n(none)|late");
  ::close(fd);
  g_release = 1000;
  for (size_t i = 10; i < busy.size(); ++i) {
    EXPECT_EQ(readAll(busy[i]), "HTTP/1.0 200 OK\r\n\r\nheld") << i;
    ::close(busy[i]);
  }
}

TEST_F(Server, HalfSentRequestsOfFourHostsLeaveAFifthServedAtOnce) {
  // Four hosts each start as many requests as they may and never finish
  // their heads.
  std::vector<int> stalled;
  for (int host = 2; host <= 5; ++host)
    for (int i = 0; i < kShttpdMaxPerAddress; ++i) {
      stalled.push_back(connectTo(port_, host));
      ASSERT_GE(stalled.back(), 0);
      sendAll(stalled.back(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Le");
    }
  // They keep half of the places, shared out among them: the address
  // holding the most loses its oldest to each newcomer.
  const size_t evicted = 4 * kShttpdMaxPerAddress - kShttpdMaxUnsent;
  auto closed = [&](int host) {
    size_t n = 0;
    for (int i = 0; i < kShttpdMaxPerAddress; ++i) n += closedByServer(stalled[(host - 2) * kShttpdMaxPerAddress + i]);
    return n;
  };
  ASSERT_TRUE(quortest::waitUntil([&] { return closed(2) + closed(3) + closed(4) + closed(5) == evicted; }, 5));
  for (int host = 2; host <= 5; ++host) EXPECT_LE(closed(host), kShttpdMaxPerAddress * 5 / 8u) << host;

  // A fifth host is served at once.
  const auto t0 = Clock::now();
  int fd = connectTo(port_, 7);
  ASSERT_GE(fd, 0);
  sendAll(fd, post("/echo", "fifth"));
  const std::string reply = readAll(fd);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n(none)|fifth");
  EXPECT_LT(took, quortest::promiseBound(0.1));
  std::printf("fifth host served in %.1f ms beside 64 half-sent requests\n", took * 1000);
  ::close(fd);

  // A kept one that finishes its request is served too.
  for (size_t i = stalled.size(); i-- > 0;) {
    if (closedByServer(stalled[i])) continue;
    sendAll(stalled[i], "ngth: 4\r\n\r\nlate");
    EXPECT_EQ(readAll(stalled[i]), "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n(none)|late");
    break;
  }
  for (int s : stalled) ::close(s);
}

TEST(ServerOptions, UnknownOptionsAreRefused) {
  const std::vector<std::vector<const char*>> bad = {
      {"p", "-port", "1"}, {"p", "-ports", "x"}, {"p", "-ports", "70000"}, {"p", "-threads", "4"},
      {"p", "-ports"},     {"p", "--verbose"},   {"p", "-root"}};
  for (const auto& v : bad)
    EXPECT_EQ(shttpd_init(static_cast<int>(v.size()), const_cast<char**>(v.data())), nullptr) << v[1];
}

TEST(ServerOptions, TakenPortIsRetriedUntilFree) {
  // The holder takes a port the kernel picks for it on every address (a port
  // picked free on loopback alone may still be the local port of a client
  // connection an earlier test left behind).
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t alen = sizeof a;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &alen), 0);
  const int port = ntohs(a.sin_port);
  ASSERT_EQ(::listen(holder, 4), 0);
  const std::string p = std::to_string(port);
  const char* argv[] = {"p", "-ports", p.c_str()};
  shttpd_ctx* ctx = shttpd_init(3, const_cast<char**>(argv));
  ASSERT_NE(ctx, nullptr);
  shttpd_register_uri(ctx, "/echo", echo, nullptr);
  std::atomic<bool> stop{false};
  std::thread t([&] {
    while (!stop) shttpd_poll(ctx, 100);
    shttpd_fini(ctx);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ::close(holder);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  sendAll(fd, post("/echo", "z"));
  EXPECT_EQ(readAll(fd), "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n(none)|z");
  ::close(fd);
  stop = true;
  t.join();
}

}  // namespace
