// Helper node for the multi-process tests of the core. Every mode prints
// one line per event on standard output (flushed), so tests can follow it.
//   pub NAME TOPIC HZ COUNT LATCH WAIT_SUBS   JointCmd with rising header.seq
//   sub NAME TOPIC RELIABLE                   "msg SEQ CALLER" per message
//   count NAME TOPIC                          "subs N" whenever the count changes
//   server NAME SERVICE                       SetBool: success = !data, message = caller:id
//   client NAME SERVICE N [linked]            N calls, then "ok GOOD bad BAD"; with
//                                             "linked" the first waits until the server is known
//   callin NAME TOPIC SERVICE                 a service call from inside a callback
//   watch NAME                                "nodes A,B,..." whenever the node list changes
//   badserver NAME SERVICE                    a SetBool server announcing another MD5
//   idle NAME                                 just a node
//   burst NAME TOPIC COUNT HZ                 JointCmd seq 1..COUNT on a fixed schedule, then "done"
//   rsub NAME TOPIC COUNT                     reliable subscriber: "last" at seq of the burst's
//                                             end; on SIGUSR1 "summary received N missing M
//                                             disorder D dropped C" (C: the core's counter)
//   imgpub NAME TOPIC COUNT HZ BYTES          sensor_msgs/Image with BYTES of data; "ready" once a
//                                             subscriber is there; each SIGUSR1 then publishes
//                                             (seq 1..COUNT the first time, one more each later
//                                             time) and says "done"
//   imgsub NAME TOPIC RELIABLE SLEEP_MS       "img SEQ" per image (its data checked: "bad SEQ"
//                                             when wrong), then sleeps in the callback
#include <controller_msgs/JointCmd.h>
#include <sensor_msgs/Image.h>
#include <std_srvs/SetBool.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <signal.h>
#include <time.h>

#include <vector>

#include "joint_cmd_sample.h"
#include "quor/os/src/transport/runtime.h"
#include "quor/os/quor.h"

namespace {

std::atomic<bool> g_stop{false};

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::putchar('\n');
  std::fflush(stdout);
}

quor::controller_msgs::JointCmd makeCmd(uint32_t seq) {
  auto cmd = quortest::jointCmd(seq);
  cmd.header.stamp = quor::Time::monotonic();
  return cmd;
}

int runPub(char** a) {
  std::string topic = a[0];
  double hz = std::atof(a[1]);
  long count = std::atol(a[2]);
  bool latch = std::atoi(a[3]) != 0;
  int wait_subs = std::atoi(a[4]);
  auto pub = quor::nh::advertise<quor::controller_msgs::JointCmd>(topic, latch, 50);
  while (!g_stop && pub->getNumSubscribers() < wait_subs) quor::Duration(0.001).wallSleep();
  say("ready");
  quor::Rate rate(hz);
  for (long i = 1; !g_stop && (count == 0 || i <= count); ++i) {
    pub->publish(makeCmd(static_cast<uint32_t>(i)));
    rate.sleep();
  }
  say("done");
  while (!g_stop) quor::Duration(0.01).wallSleep();
  return 0;
}

int runSub(char** a) {
  std::string topic = a[0];
  bool reliable = std::atoi(a[1]) != 0;
  quor::Subscriber<quor::controller_msgs::JointCmd> sub(
      topic, [](const std::shared_ptr<const quor::controller_msgs::JointCmd>& m) {
        say("msg %u %s %u", m->header.seq, m->caller_id.c_str(), m->na);
      });
  quor::nh()->subscribe(sub, false, reliable, -1);
  say("ready");
  while (!g_stop) quor::Duration(0.01).wallSleep();
  return 0;
}

int runCount(char** a) {
  auto pub = quor::nh::advertise<quor::controller_msgs::JointCmd>(a[0], false, 50);
  int last = -1;
  say("ready");
  while (!g_stop) {
    int n = pub->getNumSubscribers();
    if (n != last) say("subs %d", n);
    last = n;
    quor::Duration(0.005).wallSleep();
  }
  return 0;
}

void serveSetBool(const quor::std_srvs::SetBoolRequest& q, quor::std_srvs::SetBoolResponse& r) {
  r.success = !q.data;
  r.message = q.caller_id + ":" + std::to_string(q.id);
}

int runServer(char** a) {
  auto server = std::make_shared<quor::ServiceServer<quor::std_srvs::SetBool>>(a[0], serveSetBool);
  quor::nh()->advertiseService(*server);
  quor::nh::ServiceServer keep = server;
  say("ready");
  while (!g_stop) quor::Duration(0.01).wallSleep();
  return 0;
}

int runClient(char** a) {
  quor::ServiceClient<quor::std_srvs::SetBool> client(a[0]);
  quor::nh()->serviceClient(client);
  long n = std::atol(a[1]);
  long good = 0, bad = 0;
  std::mt19937 gen(std::random_device{}());
  say("ready");
  if (a[2] && std::string(a[2]) == "linked") {
    while (!g_stop && client.publisher.getNumSubscribers() < 1) quor::Duration(0.01).wallSleep();
  }
  for (long i = 0; i < n && !g_stop; ++i) {
    quor::std_srvs::SetBoolRequest q;
    quor::std_srvs::SetBoolResponse r;
    q.data = gen() & 1;
    bool ok = client.call(q, r, 3.0);
    if (ok && r.success == !q.data && r.message == quor::getNodeName() + ":" + std::to_string(q.id) && r.id == q.id)
      ++good;
    else
      ++bad;
  }
  say("ok %ld bad %ld", good, bad);
  while (!g_stop) quor::Duration(0.01).wallSleep();
  return 0;
}

int runCallin(char** a) {
  quor::ServiceClient<quor::std_srvs::SetBool> client(a[1]);
  quor::nh()->serviceClient(client);
  quor::Subscriber<quor::controller_msgs::JointCmd> sub(a[0], [&](const quor::controller_msgs::JointCmd& m) {
    quor::std_srvs::SetBoolRequest q;
    quor::std_srvs::SetBoolResponse r;
    q.data = false;
    bool ok = client.call(q, r, 2.0);
    say("callin %u %d %d", m.header.seq, ok ? 1 : 0, r.success ? 1 : 0);
  });
  quor::nh()->subscribe(sub, false, false, -1);
  say("ready");
  while (!g_stop) quor::Duration(0.01).wallSleep();
  return 0;
}

int runWatch() {
  std::string last = "-";
  say("ready");
  while (!g_stop) {
    std::string list = quor::nh()->getNodeList();
    std::string joined;
    for (char c : list) joined += c == '\n' ? ',' : c;
    if (!joined.empty() && joined.back() == ',') joined.pop_back();
    if (joined != last) say("nodes %s", joined.c_str());
    last = joined;
    quor::Duration(0.01).wallSleep();
  }
  return 0;
}

// Announces the request topic of SetBool under a wrong MD5 and never answers.
class BadServer : public quor::SubscriberBase {
 public:
  explicit BadServer(const std::string& service) {
    kind = 3;
    service_flag = true;
    msg_type = "std_srvs/SetBool";
    msg_md5 = "0123456789abcdef0123456789abcdef";
    setTopic(service + "|svc");
  }
  ~BadServer() override { unsubscribe(); }
  void callback(uint8_t*, int) override { say("request"); }
};

int runBadServer(char** a) {
  BadServer server(a[0]);
  server.subscribe(quor::nh(), false, false, -1);
  say("ready");
  while (!g_stop) quor::Duration(0.01).wallSleep();
  return 0;
}

int runBurst(char** a) {
  const long count = std::atol(a[1]);
  const double hz = std::atof(a[2]);
  auto pub = quor::nh::advertise<quor::controller_msgs::JointCmd>(a[0], false, 50);
  while (!g_stop && pub->getNumSubscribers() < 1) quor::Duration(0.001).wallSleep();
  say("ready");
  auto cmd = quortest::jointCmd(0);
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  const long step = static_cast<long>(1e9 / hz);
  for (long i = 1; !g_stop && i <= count; ++i) {
    cmd.header.seq = static_cast<uint32_t>(i);
    pub->publish(cmd);
    next.tv_nsec += step;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  say("done");
  while (!g_stop) quor::Duration(0.01).wallSleep();
  return 0;
}

// Atomic, not volatile: the handler may run on any of the node's threads.
std::atomic<int> g_summary{0};

int runReliableSub(char** a) {
  const long last = std::atol(a[1]);
  std::mutex m;
  std::vector<uint32_t> seqs;
  seqs.reserve(100000);
  quor::Subscriber<quor::controller_msgs::JointCmd> sub(a[0], [&](const quor::controller_msgs::JointCmd& msg) {
    {
      std::lock_guard<std::mutex> lock(m);
      seqs.push_back(msg.header.seq);
    }
    if (msg.header.seq == static_cast<uint32_t>(last)) say("last");
  });
  quor::nh()->subscribe(sub, false, true, -1);
  ::signal(SIGUSR1, [](int) { g_summary = 1; });
  say("ready");
  while (!g_stop) {
    if (g_summary.exchange(0)) {
      std::lock_guard<std::mutex> lock(m);
      long missing = 0, disorder = 0;
      uint32_t prev = 0;
      for (uint32_t v : seqs) {
        if (v <= prev) ++disorder;
        else missing += v - prev - 1;
        prev = std::max(prev, v);
      }
      missing += last - static_cast<long>(prev);
      say("summary received %zu missing %ld disorder %ld dropped %llu", seqs.size(), missing, disorder,
          static_cast<unsigned long long>(quor::core::Core::get().dropped(&sub)));
    }
    quor::Duration(0.01).wallSleep();
  }
  return 0;
}

// The image's bytes follow from its number, so a subscriber can tell a
// message that changed under it.
uint8_t imageByte(uint32_t seq, size_t i) { return static_cast<uint8_t>(seq * 31u + i / 4096u); }

std::atomic<int> g_go{0};

int runImagePub(char** a) {
  const long count = std::atol(a[1]);
  const double hz = std::atof(a[2]);
  const size_t bytes = std::strtoul(a[3], nullptr, 10);
  auto pub = quor::nh::advertise<quor::sensor_msgs::Image>(a[0], false, 5);
  ::signal(SIGUSR1, [](int) { g_go.fetch_add(1); });
  while (!g_stop && pub->getNumSubscribers() < 1) quor::Duration(0.001).wallSleep();
  say("ready");
  quor::sensor_msgs::Image img;
  img.encoding = "bgr8";
  img.height = 1;
  img.width = static_cast<uint32_t>(bytes / 3);
  img.step = static_cast<uint32_t>(bytes);
  img.data.resize(bytes);
  uint32_t seq = 0;
  while (!g_stop) {
    if (g_go.load() == 0) {
      quor::Duration(0.002).wallSleep();
      continue;
    }
    g_go.fetch_sub(1);
    const long n = seq == 0 ? count : 1;
    quor::Rate rate(hz);
    for (long i = 0; !g_stop && i < n; ++i) {
      img.header.seq = ++seq;
      for (size_t k = 0; k < bytes; k += 4096) img.data[k] = imageByte(seq, k);
      pub->publish(img);
      rate.sleep();
    }
    say("done %u", seq);
  }
  return 0;
}

int runImageSub(char** a) {
  const bool reliable = std::atoi(a[1]) != 0;
  const int sleep_ms = std::atoi(a[2]);
  quor::Subscriber<quor::sensor_msgs::Image> sub(a[0], [&](const quor::sensor_msgs::Image& m) {
    bool good = m.data.size() == m.step;
    for (size_t k = 0; good && k < m.data.size(); k += 4096) good = m.data[k] == imageByte(m.header.seq, k);
    say("%s %u", good ? "img" : "bad", m.header.seq);
    if (sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
  });
  quor::nh()->subscribe(sub, false, reliable, -1);
  say("ready");
  while (!g_stop) quor::Duration(0.01).wallSleep();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MODE NAME ARGS...\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  if (!quor::init(argv[2], [] {
        g_stop = true;
        quor::shutdown();
      })) {
    std::fprintf(stderr, "init failed\n");
    return 1;
  }
  char** a = argv + 3;
  const int n = argc - 3;
  if (mode == "pub" && n >= 5) return runPub(a);
  if (mode == "sub" && n >= 2) return runSub(a);
  if (mode == "count" && n >= 1) return runCount(a);
  if (mode == "server" && n >= 1) return runServer(a);
  if (mode == "client" && n >= 2) return runClient(a);
  if (mode == "callin" && n >= 2) return runCallin(a);
  if (mode == "watch") return runWatch();
  if (mode == "badserver" && n >= 1) return runBadServer(a);
  if (mode == "burst" && n >= 3) return runBurst(a);
  if (mode == "rsub" && n >= 2) return runReliableSub(a);
  if (mode == "imgpub" && n >= 4) return runImagePub(a);
  if (mode == "imgsub" && n >= 3) return runImageSub(a);
  if (mode == "idle") {
    say("ready");
    quor::spin();
    return 0;
  }
  std::fprintf(stderr, "bad arguments\n");
  return 2;
}
