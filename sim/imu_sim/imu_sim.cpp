// Simulated IMU: streams measurement frames on a pseudo-terminal offered
// under a symlink path, while a reader has the device open.
//
//   imu_sim --link PATH [--rate HZ] [--profile level|tilt|turn] [--roll RAD]
//           [--pitch RAD] [--yaw-rate RAD_S] [--frames N] [--corrupt-every N]
//           [--garbage-every N] [--split] [--start-ticks T] [--start-delay MS]
//           [--exit-when-done]
//
// --start-delay holds the first frame after a reader opens the device, as a
// device that needs a moment after power-up.
// Standard output, one line each: "ready <pts>", "streaming" when a reader
// opens the device, "paused" when it closes it, and "done sent=N valid=V"
// after --frames frames. SIGTERM or SIGINT removes the link and ends with 0.
#include <getopt.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/imu_sim/frame.h"
#include "sim/imu_sim/motion.h"
#include "sim/imu_sim/pty_device.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Options {
  std::string link;
  double rate = 100.0;
  imusim::Motion motion;
  long frames = 0;
  long corrupt_every = 0;
  long garbage_every = 0;
  bool split = false;
  uint32_t start_ticks = 0;
  long start_delay_ms = 0;
  bool exit_when_done = false;
};

void usage(FILE* out) {
  std::fprintf(out,
               "usage: imu_sim --link PATH [--rate HZ] [--profile level|tilt|turn] [--roll RAD]\n"
               "               [--pitch RAD] [--yaw-rate RAD_S] [--frames N] [--corrupt-every N]\n"
               "               [--garbage-every N] [--split] [--start-ticks T] [--start-delay MS]\n"
               "               [--exit-when-done]\n");
}

bool to_double(const char* s, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(s, &end);
  return end != s && *end == '\0' && errno == 0 && std::isfinite(out);
}

bool to_long(const char* s, long& out, long min) {
  char* end = nullptr;
  errno = 0;
  out = std::strtol(s, &end, 10);
  return end != s && *end == '\0' && errno == 0 && out >= min;
}

// Returns 0 to go on, otherwise the exit status.
int parse(int argc, char** argv, Options& o) {
  static const option longopts[] = {
      {"link", required_argument, nullptr, 'l'},        {"rate", required_argument, nullptr, 'r'},
      {"profile", required_argument, nullptr, 'p'},     {"roll", required_argument, nullptr, 'R'},
      {"pitch", required_argument, nullptr, 'P'},       {"yaw-rate", required_argument, nullptr, 'Y'},
      {"frames", required_argument, nullptr, 'n'},      {"corrupt-every", required_argument, nullptr, 'c'},
      {"garbage-every", required_argument, nullptr, 'g'}, {"split", no_argument, nullptr, 's'},
      {"start-ticks", required_argument, nullptr, 't'}, {"exit-when-done", no_argument, nullptr, 'x'},
      {"start-delay", required_argument, nullptr, 'D'},
      {"help", no_argument, nullptr, 'h'},              {nullptr, 0, nullptr, 0}};
  o.motion.roll = 0.5;
  o.motion.yaw_rate = 0.5;
  int c;
  bool ok = true;
  long l = 0;
  while (ok && (c = getopt_long(argc, argv, "h", longopts, nullptr)) != -1) {
    switch (c) {
      case 'l': o.link = optarg; break;
      case 'r': ok = to_double(optarg, o.rate) && o.rate > 0.0 && o.rate <= 10000.0; break;
      case 'p': ok = o.motion.setKind(optarg); break;
      case 'R': ok = to_double(optarg, o.motion.roll); break;
      case 'P': ok = to_double(optarg, o.motion.pitch); break;
      case 'Y': ok = to_double(optarg, o.motion.yaw_rate); break;
      case 'n': ok = to_long(optarg, o.frames, 0); break;
      case 'c': ok = to_long(optarg, o.corrupt_every, 0); break;
      case 'g': ok = to_long(optarg, o.garbage_every, 0); break;
      case 's': o.split = true; break;
      case 't': ok = to_long(optarg, l, 0) && l <= 0xFFFFFFFFL; o.start_ticks = static_cast<uint32_t>(l); break;
      case 'x': o.exit_when_done = true; break;
      case 'D': ok = to_long(optarg, o.start_delay_ms, 0) && o.start_delay_ms <= 60000; break;
      case 'h': usage(stdout); return -1;
      default: ok = false; break;
    }
  }
  if (!ok || optind != argc || o.link.empty()) {
    if (ok) std::fprintf(stderr, "imu_sim: --link is required and takes no extra arguments\n");
    else std::fprintf(stderr, "imu_sim: invalid option or value%s%s\n", optarg ? ": " : "", optarg ? optarg : "");
    usage(stderr);
    return 2;
  }
  return 0;
}

// Junk between frames that can never look like the start of a frame: every
// 0xFA is followed by a byte that is neither a bus id nor another preamble,
// and it never ends on 0xFA.
std::vector<uint8_t> garbage(std::mt19937& rng) {
  std::vector<uint8_t> g(1 + rng() % 12);
  for (size_t i = 0; i < g.size(); ++i) {
    g[i] = static_cast<uint8_t>(rng());
    if (i > 0 && g[i - 1] == 0xFA && (g[i] == 0xFF || g[i] == 0xFA)) g[i] = 0x00;
  }
  if (g.back() == 0xFA) g.back() = 0x5A;
  return g;
}

void say(const char* fmt, const std::string& arg = "") {
  std::printf(fmt, arg.c_str());
  std::fflush(stdout);
}

void add_ns(timespec& t, long ns) {
  t.tv_nsec += ns;
  while (t.tv_nsec >= 1000000000L) {
    t.tv_nsec -= 1000000000L;
    ++t.tv_sec;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int rc = parse(argc, argv, o);
  if (rc != 0) return rc < 0 ? 0 : rc;

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    imusim::PtyDevice dev(o.link);
    say("ready %s\n", dev.slavePath());

    std::mt19937 rng(42);
    const long period_ns = static_cast<long>(1e9 / o.rate);
    imusim::Sample s;
    long sent = 0, valid = 0;
    bool streaming = false;
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!g_stop) {
      if (o.frames > 0 && sent >= o.frames) {
        if (o.exit_when_done) break;
        timespec idle{0, 50 * 1000000L};
        nanosleep(&idle, nullptr);
        continue;
      }
      if (!dev.readerPresent()) {
        if (streaming) say("paused\n");
        streaming = false;
        timespec wait{0, 2 * 1000000L};
        nanosleep(&wait, nullptr);
        clock_gettime(CLOCK_MONOTONIC, &next);
        continue;
      }
      if (!streaming) {
        if (o.start_delay_ms > 0) {
          timespec d{o.start_delay_ms / 1000, (o.start_delay_ms % 1000) * 1000000L};
          nanosleep(&d, nullptr);
          clock_gettime(CLOCK_MONOTONIC, &next);
        }
        say("streaming\n");
        streaming = true;
      }
      const double t = static_cast<double>(sent) / o.rate;
      s.counter = static_cast<uint16_t>(sent);
      s.time = o.start_ticks + static_cast<uint32_t>(std::llround(t * 1e4));
      o.motion.fill(t, s);
      std::vector<uint8_t> frame = imusim::measurement_frame(s);
      ++sent;
      const bool corrupt = o.corrupt_every > 0 && sent % o.corrupt_every == 0;
      if (corrupt) frame.back() = static_cast<uint8_t>(frame.back() + 1);
      else ++valid;
      if (o.garbage_every > 0 && sent % o.garbage_every == 0) {
        std::vector<uint8_t> g = garbage(rng);
        frame.insert(frame.begin(), g.begin(), g.end());
      }
      if (o.split) {
        const size_t half = 1 + rng() % (frame.size() - 1);
        dev.writeAll(frame.data(), half);
        timespec gap{0, 1000000L};
        nanosleep(&gap, nullptr);
        dev.writeAll(frame.data() + half, frame.size() - half);
      } else {
        dev.writeAll(frame.data(), frame.size());
      }
      if (o.frames > 0 && sent == o.frames) {
        std::printf("done sent=%ld valid=%ld\n", sent, valid);
        std::fflush(stdout);
      }
      add_ns(next, period_ns);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR && !g_stop) {
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "imu_sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
