#pragma once
// Frame readers of the simulated line. One packet socket per CPU of the
// machine, in a fanout group that hands each frame to the socket of the CPU
// it arrived on (a veth pair delivers on the sending CPU), each read by a
// thread pinned to that CPU: a frame is answered on the CPU that sent it,
// before its sender runs on, as a device answers on the wire. Waking a reader
// on another CPU can take milliseconds on a loaded (or virtual) machine; a
// master's cycle then misses its frames. Sockets of CPUs this process may not
// run on share one more thread. Without fanout, one socket and one thread.
#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

namespace ecsim {

class Engine;

class Readers {
 public:
  ~Readers() { stop(); }
  // Sockets bound to interface `ifindex`.
  bool open(unsigned ifindex, std::string* err);
  // Threads serving `engine` (which must outlive stop()); they inherit the
  // caller's scheduling.
  bool start(Engine* engine, std::string* err);
  void stop();
  size_t sockets() const { return fds_.size(); }

 private:
  struct Worker {
    Readers* owner = nullptr;
    std::vector<int> fds;
    int cpu = -1;  // pinned to it, or -1
    pthread_t thread{};
    bool started = false;
  };
  static void* run(void* arg);
  void serve(const Worker& w);

  unsigned ifindex_ = 0;
  std::vector<int> fds_;
  std::vector<Worker> workers_;
  Engine* engine_ = nullptr;
  std::atomic<bool> stop_{false};
};

}  // namespace ecsim
