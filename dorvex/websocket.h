#pragma once
// The robot manager's three websocket servers, each with its own context on
// its own thread: API (10000), console (10001) and ping (10002).
#include <atomic>
#include <cstddef>

namespace dorvex {

class Websocket {
 public:
  static constexpr int kApiPort = 10000;
  static constexpr int kConsolePort = 10001;
  static constexpr int kPingPort = 10002;
  static constexpr int kMaxConnections = 16;
  static constexpr size_t kMaxMessage = 8u << 20;

  // Starts the three server threads (once).
  static void run();
  // Asks them to end; each destroys its context after its current service call.
  static void stop();
  // Waits for the server threads after stop().
  static void join();

  static std::atomic<bool> lws_exit_sig;
};

}  // namespace dorvex
