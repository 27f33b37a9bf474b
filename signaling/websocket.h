#pragma once
// The SDK websocket server: one libwebsockets context on port 5000 with the
// protocol "zelk-api", run by one server thread. Every connection owns a
// `PerSocketData`: its view of the robot, its notifications and the
// middleware endpoints through which its requests act.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <controller_msgs/IMUData.h>
#include <diagnostic_msgs/DiagnosticValue.h>
#include <nav_msgs/Odometry.h>
#include <std_msgs/String.h>

#include "quor/ws_server/frame_queue.h"
#include "platform/json/json.h"
#include "quor/os/publisher.h"
#include "quor/os/service_client.h"
#include "quor/os/subscriber.h"
#include "signaling/request.h"
#include "signaling/state.h"

namespace signaling {

constexpr int kPort = 5000;
constexpr const char* kProtocol = "zelk-api";
// Connections served at once; one more is refused at the handshake.
constexpr size_t kMaxConnections = 16;
// SIGNALING_LISTEN_ADDR: IPv4 address to listen on (all interfaces when
// unset).
constexpr const char* kListenAddrEnv = "SIGNALING_LISTEN_ADDR";

class Websocket {
 public:
  // Creates the context and starts the server thread; false (nothing
  // started) when the context cannot be created, e.g. the port is taken.
  static bool run();
  // Ends the server loop (at most one service wait later); the context is
  // destroyed, which closes every connection.
  static void stop();
  // Waits for the server thread after stop().
  static void join();

  static std::atomic<bool> lws_exit_sig;

  class PerSocketData;
};

bool run();
void stop();

// One connection's state and producers. Owned through a shared pointer:
// the server holds it while the connection is open; a diagnostics replay
// may hold it briefly and finds it closed.
class Websocket::PerSocketData : public Session, public std::enable_shared_from_this<PerSocketData> {
 public:
  using DiagPtr = std::shared_ptr<const quor::diagnostic_msgs::DiagnosticValue>;

  explicit PerSocketData(std::shared_ptr<wsq::FrameQueue> queue);
  ~PerSocketData() override;
  PerSocketData(const PerSocketData&) = delete;
  PerSocketData& operator=(const PerSocketData&) = delete;

  // Subscriptions, publishers, service client and robot-information thread.
  void start();
  // Ends or silences every producer: the thread is woken and joined, the
  // subscriptions, publishers and service client are released, later frames
  // are dropped. Idempotent.
  void close();

  void doRequestCmd(const quor::std_msgs::String& msg);
  // Queues a copy as one text frame; returns `length` whether queued or dropped.
  int write_some(const unsigned char* data, int length);
  std::string getResponseResult();

  // Session
  std::string accid() override;
  ConnState state() override;
  void enableImu(bool on) override { imu_on_.store(on); }
  void enableOdom(bool on) override { odom_on_.store(on); }
  void publishJoy(const quor::sensor_msgs::Joy& joy) override;
  void publishTwist(const quor::geometry_msgs::Twist& twist) override;
  void publishStair(bool enable) override;
  void callPeripheral(const quor::peripheral::PeripheralSrv::Request& request,
                      std::function<std::string(bool answered)> reply) override;
  void send(const std::string& text) override;
  bool allowMotion() override;
  // Queues a notification (not a reply: it waits for no request).
  void notify(const std::string& text);
  // Server thread: whether this request may be logged at INFO (one a
  // second); `*since` gets the requests not logged before it.
  bool mayLogRequest(uint64_t* since);

  // Handlers (public for the benchmark and tests).
  void onDiagnostics(const std::vector<DiagPtr>& msgs);
  void onImu(const quor::controller_msgs::IMUData& imu);
  void onOdom(const quor::nav_msgs::Odometry& odom);

 private:
  void infoLoop();

  const std::shared_ptr<wsq::FrameQueue> queue_;

  std::mutex state_mutex_;  // state_ and accid_
  ConnState state_;
  std::string accid_;

  std::atomic<bool> imu_on_{false};
  std::atomic<bool> odom_on_{false};
  quor::json::Object imu_obj_;   // IMU handler only
  quor::json::Object odom_obj_;  // odometry handler only

  uint64_t diag_id_ = 0;
  std::unique_ptr<quor::Subscriber<quor::controller_msgs::IMUData>> imu_sub_;
  std::unique_ptr<quor::Subscriber<quor::nav_msgs::Odometry>> odom_sub_;
  std::unique_ptr<quor::Publisher> twist_pub_;
  std::unique_ptr<quor::Publisher> joy_pub_;
  std::unique_ptr<quor::Publisher> stair_pub_;
  // Publishers are used and released on the server thread only; the
  // subscribers wait for a delivery in progress when released.

  // Replies leave in request order: one that waits for a service call holds
  // the ones after it. `replies_` holds them from the oldest unsent one,
  // numbered from `first_reply_`; empty when nothing waits.
  struct Reply {
    bool ready = false;
    std::string text;
  };
  void fillReply(uint64_t number, std::string text);
  std::mutex reply_mutex_;
  std::deque<Reply> replies_;
  uint64_t first_reply_ = 0;

  // Light calls run on this connection's own worker thread (started on the
  // first call), so a slow or silent service holds no other request.
  struct LightWorker;
  std::shared_ptr<LightWorker> light_;
  std::thread light_thread_;

  // Server thread only: times of the motion requests let through in the
  // last second, and the request log gate.
  std::deque<std::chrono::steady_clock::time_point> motion_;
  std::chrono::steady_clock::time_point last_log_{};
  uint64_t unlogged_ = 0;
  std::chrono::steady_clock::time_point last_refusal_log_{};
  uint64_t refused_ = 0;

  std::thread info_thread_;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool closing_ = false;  // under wake_mutex_
  std::atomic<bool> closed_{false};
};

// Software version reported as "sw_version".
const char* softwareVersion();

}  // namespace signaling
