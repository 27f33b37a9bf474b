// Camera-sized messages between node processes: what a stopped, a slow and a
// reliable subscriber of 6 MiB images get, and the memory they can pin.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quor/os/test/core_nodes.h"
#include "quor/testing/proc.h"

using quortest::Proc;

namespace {

constexpr size_t kImage = 6u << 20;  // a 1080p bgr8 frame, about

class LargeMessages : public quortest::CoreNodes {
 protected:
  std::unique_ptr<Proc> publisher(long count, double hz) {
    return start({"imgpub", "cam", "/camera/image", std::to_string(count), std::to_string(hz), std::to_string(kImage)});
  }
  // Publishes one round and waits for its end.
  static void round(Proc& pub, uint32_t last) {
    const size_t from = pub.lineCount();
    pub.kill(SIGUSR1);
    ASSERT_TRUE(pub.waitFor("done " + std::to_string(last), 60, from)) << pub.text();
  }
  // Publishes one image more after `last` until the subscriber shows one of
  // them: in inbox order, every image before it has then been delivered or
  // given up. (One finding the subscriber still holding its share is lost.)
  static bool drained(Proc& pub, Proc& sub, uint32_t last) {
    for (uint32_t next = last + 1; next <= last + 20; ++next) {
      round(pub, next);
      if (sub.waitFor("img " + std::to_string(next), 2)) return true;
    }
    return false;
  }
};

// Image numbers the subscriber got; a "bad" line (data not the image's) fails.
std::vector<uint32_t> images(Proc& p) {
  std::vector<uint32_t> out;
  for (auto& l : p.lines()) {
    EXPECT_NE(l.rfind("bad ", 0), 0u) << "image changed under its subscriber: " << l;
    if (l.rfind("img ", 0) == 0) out.push_back(static_cast<uint32_t>(std::stoul(l.substr(4))));
  }
  return out;
}

// Kibibytes of a "/proc/PID/status" field.
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Bytes of the publisher's message buffers mapped in process `pid`.
size_t mappedBuffers(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  size_t bytes = 0;
  while (std::getline(in, line)) {
    if (line.find("memfd:quor-msg") == std::string::npos) continue;
    unsigned long a = 0, b = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &a, &b) == 2) bytes += b - a;
  }
  return bytes;
}

// Stopped (Ctrl-Z in a viewer) while 40 images go out: at most four of them
// wait for it, in its inbox or in buffers held for it, and those are what it
// shows when it goes on, intact, before the next new one.
TEST_F(LargeMessages, StoppedSubscriberPinsAtMostFourImages) {
  auto sub = start({"imgsub", "viewer", "/camera/image", "0", "0"});
  auto pub = publisher(40, 30);
  sub->kill(SIGSTOP);
  round(*pub, 40);
  // The publisher keeps no more buffers than the stopped subscriber holds
  // and a spare or two.
  EXPECT_LE(mappedBuffers(pub->pid()), 6 * (kImage + kImage / 8 + 8192));
  sub->kill(SIGCONT);
  ASSERT_TRUE(drained(*pub, *sub, 40)) << sub->text();
  auto got = images(*sub);
  const long waited = std::count_if(got.begin(), got.end(), [](uint32_t seq) { return seq <= 40; });
  quortest::logFigure("images shown after the stop", static_cast<double>(waited), "of 40");
  EXPECT_GE(waited, 1);
  EXPECT_LE(waited, 4) << sub->text();
}

// A subscriber whose callback takes 100 ms (at 30 Hz) gets a good share of
// the stream, newest first, and never holds ten images' worth of memory.
TEST_F(LargeMessages, SlowSubscriberGetsCallbacksAndStaysSmall) {
  auto sub = start({"imgsub", "slow", "/camera/image", "0", "100"});
  const long base_kib = statusKiB(sub->pid(), "VmRSS");
  auto pub = publisher(150, 30);
  round(*pub, 150);
  ASSERT_TRUE(drained(*pub, *sub, 150)) << sub->text().substr(0, 3000);
  auto got = images(*sub);
  quortest::logFigure("slow subscriber's callbacks", static_cast<double>(got.size()), "of 150+");
  EXPECT_GE(got.size(), 20u);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  const long peak_kib = statusKiB(sub->pid(), "VmHWM");
  ASSERT_GT(base_kib, 0);
  quortest::logFigure("slow subscriber's peak memory above its start", static_cast<double>(peak_kib - base_kib) / 1024.0,
                      "MiB");
  EXPECT_LT(static_cast<size_t>(peak_kib - base_kib) * 1024, 10 * kImage);
}

// A reliable subscriber too slow for the stream gets the images in order
// and its log line counts exactly the ones it did not get.
TEST_F(LargeMessages, ReliableSubscriberLogsExactlyTheImagesItMissed) {
  const long count = 60;
  auto sub = start({"imgsub", "recorder", "/camera/image", "1", "100"});
  auto pub = publisher(count, 30);
  round(*pub, count);
  auto logged = [&] {
    long all = 0;
    for (auto& l : sub->lines()) {
      const auto at = l.find("reliable subscriber of [/camera/image] lost ");
      long n = 0, total = 0;
      if (l.rfind("[WARN]", 0) == 0 && at != std::string::npos &&
          std::sscanf(l.c_str() + at, "reliable subscriber of [/camera/image] lost %ld messages (%ld in all)", &n,
                      &total) == 2)
        all = std::max(all, total);
    }
    return all;
  };
  // Each image is either delivered or counted once it is known lost; every
  // step there is a line of the subscriber.
  const auto deadline = quortest::deadline(30);
  while (static_cast<long>(images(*sub).size()) + logged() < count && std::chrono::steady_clock::now() < deadline)
    sub->waitLine([](const std::string&) { return true; }, 1.0, sub->lineCount());
  auto got = images(*sub);
  EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()).size(), got.size());
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_GT(logged(), 0);
  EXPECT_EQ(static_cast<long>(got.size()) + logged(), count) << sub->text().substr(0, 4000);
}

}  // namespace
