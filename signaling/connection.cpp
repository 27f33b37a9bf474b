// A connection's state, notifications and middleware endpoints.
#include <chrono>

#include <geometry_msgs/Twist.h>
#include <sensor_msgs/Joy.h>
#include <std_msgs/Bool.h>

#include "quor/os/node_handle_base.h"
#include "robotkit/mtrace.h"
#include "robotkit/signal.h"
#include "robotkit/version.h"
#include "signaling/diag_hub.h"
#include "signaling/websocket.h"

namespace signaling {

using quor::json::Array;
using quor::json::Number;
using quor::json::Object;
using quor::json::UnknownElement;

const char* softwareVersion() { return robotkit::kSoftwareVersion; }

namespace {

Array zeros(size_t n) {
  Array a;
  for (size_t i = 0; i < n; ++i) a.push_back(UnknownElement(0.0));
  return a;
}

template <class T, size_t N>
void fill(Object& obj, const char* key, const T (&values)[N]) {
  Array& a = obj[key];
  for (size_t i = 0; i < N; ++i) a[i] = Number(static_cast<double>(values[i]));
}

template <class Arr>
void fillVec(Object& obj, const char* key, const Arr& values) {
  Array& a = obj[key];
  for (size_t i = 0; i < a.size() && i < values.size(); ++i) a[i] = Number(static_cast<double>(values[i]));
}

}  // namespace

struct Websocket::PerSocketData::LightWorker {
  struct Job {
    quor::peripheral::PeripheralSrv::Request request;
    std::function<std::string(bool)> reply;
    uint64_t number;
  };
  // Calls waiting behind the one in progress; more are answered at once
  // with the failure reply.
  static constexpr size_t kMaxWaiting = 4;

  std::unique_ptr<quor::ServiceClient<quor::peripheral::PeripheralSrv>> client;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  bool stop = false;
};

Websocket::PerSocketData::PerSocketData(std::shared_ptr<wsq::FrameQueue> queue)
    : queue_(std::move(queue)), state_(initialState()) {
  imu_obj_["euler"] = zeros(3);
  imu_obj_["quat"] = zeros(4);
  imu_obj_["acc"] = zeros(3);
  imu_obj_["gyro"] = zeros(3);
  odom_obj_["pose_orientation"] = zeros(4);
  odom_obj_["pose_position"] = zeros(3);
  odom_obj_["twist_linear"] = zeros(3);
  odom_obj_["twist_angular"] = zeros(3);
}

Websocket::PerSocketData::~PerSocketData() { close(); }

void Websocket::PerSocketData::start() {
  // Read before the first request can arrive, not only by the thread: a
  // request racing the thread's first read would be refused.
  accid_ = robotkit::getRobotAccid();
  std::weak_ptr<PerSocketData> weak = shared_from_this();
  diag_id_ = DiagHub::instance().add([weak](const std::vector<DiagPtr>& msgs) {
    if (auto self = weak.lock())
      if (!self->closed_.load()) self->onDiagnostics(msgs);
  });

  imu_sub_ = std::make_unique<quor::Subscriber<quor::controller_msgs::IMUData>>(
      "/ImuData", [this](const quor::controller_msgs::IMUData& m) { onImu(m); });
  quor::nh()->subscribe(*imu_sub_, false, false, -1);
  odom_sub_ = std::make_unique<quor::Subscriber<quor::nav_msgs::Odometry>>(
      "/odom", [this](const quor::nav_msgs::Odometry& m) { onOdom(m); });
  quor::nh()->subscribe(*odom_sub_, false, false, -1);

  twist_pub_ = std::make_unique<quor::Publisher>("/sdk_cmd_vel", quor::geometry_msgs::Twist());
  quor::nh()->advertise(*twist_pub_, false, 50);
  joy_pub_ = std::make_unique<quor::Publisher>("/joystick", quor::sensor_msgs::Joy());
  quor::nh()->advertise(*joy_pub_, false, 50);
  stair_pub_ = std::make_unique<quor::Publisher>("/stair_mode", quor::std_msgs::Bool());
  quor::nh()->advertise(*stair_pub_, false, 50);

  light_ = std::make_shared<LightWorker>();
  light_->client = std::make_unique<quor::ServiceClient<quor::peripheral::PeripheralSrv>>("/srv/peripheral");
  quor::nh()->serviceClient(*light_->client);

  info_thread_ = std::thread(&PerSocketData::infoLoop, this);
}

void Websocket::PerSocketData::close() {
  if (closed_.exchange(true)) return;
  queue_->close();
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  if (info_thread_.joinable()) info_thread_.join();
  if (diag_id_) DiagHub::instance().remove(diag_id_);
  imu_sub_.reset();
  odom_sub_.reset();
  twist_pub_.reset();
  joy_pub_.reset();
  stair_pub_.reset();
  // A call in progress is not waited for (up to its timeout): the worker
  // ends after it, its reply finds the connection closed.
  if (light_) {
    {
      std::lock_guard<std::mutex> lock(light_->mutex);
      light_->stop = true;
      light_->jobs.clear();
    }
    light_->wake.notify_all();
  }
  if (light_thread_.joinable()) light_thread_.detach();
}

void Websocket::PerSocketData::doRequestCmd(const quor::std_msgs::String& msg) { handleRequest(*this, msg.data); }

int Websocket::PerSocketData::write_some(const unsigned char* data, int length) {
  if (length > 0) queue_->push(data, static_cast<size_t>(length));
  return length;
}

void Websocket::PerSocketData::notify(const std::string& text) {
  write_some(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

void Websocket::PerSocketData::send(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(reply_mutex_);
    if (!replies_.empty()) {
      replies_.push_back(Reply{true, text});
      return;
    }
  }
  notify(text);
}

void Websocket::PerSocketData::fillReply(uint64_t number, std::string text) {
  std::lock_guard<std::mutex> lock(reply_mutex_);
  if (number < first_reply_ || number - first_reply_ >= replies_.size()) return;
  Reply& r = replies_[number - first_reply_];
  r.ready = true;
  r.text = std::move(text);
  // Queued under the lock, so a reply sent meanwhile cannot pass them.
  while (!replies_.empty() && replies_.front().ready) {
    notify(replies_.front().text);
    replies_.pop_front();
    ++first_reply_;
  }
}

bool Websocket::PerSocketData::allowMotion() {
  const auto now = std::chrono::steady_clock::now();
  while (!motion_.empty() && now - motion_.front() >= std::chrono::seconds(1)) motion_.pop_front();
  if (motion_.size() >= static_cast<size_t>(kMotionPerSecond)) {
    ++refused_;
    if (now - last_refusal_log_ >= std::chrono::seconds(1)) {
      ROBOTKIT_LOG(robotkit::LOG_WARN,
                   "motion requests refused: more than %d a second on this connection (%llu refused)", kMotionPerSecond,
                   static_cast<unsigned long long>(refused_));
      last_refusal_log_ = now;
    }
    return false;
  }
  motion_.push_back(now);
  return true;
}

bool Websocket::PerSocketData::mayLogRequest(uint64_t* since) {
  const auto now = std::chrono::steady_clock::now();
  if (last_log_ != std::chrono::steady_clock::time_point{} && now - last_log_ < std::chrono::seconds(1)) {
    ++unlogged_;
    return false;
  }
  last_log_ = now;
  *since = unlogged_;
  unlogged_ = 0;
  return true;
}

std::string Websocket::PerSocketData::getResponseResult() { return responseResult(state()); }

std::string Websocket::PerSocketData::accid() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return accid_;
}

ConnState Websocket::PerSocketData::state() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return state_;
}

void Websocket::PerSocketData::publishJoy(const quor::sensor_msgs::Joy& joy) {
  if (joy_pub_) joy_pub_->publish(joy);
}

void Websocket::PerSocketData::publishTwist(const quor::geometry_msgs::Twist& twist) {
  if (twist_pub_) twist_pub_->publish(twist);
}

void Websocket::PerSocketData::publishStair(bool enable) {
  quor::std_msgs::Bool b;
  b.data = enable;
  if (stair_pub_) stair_pub_->publish(b);
}

void Websocket::PerSocketData::callPeripheral(const quor::peripheral::PeripheralSrv::Request& request,
                                              std::function<std::string(bool answered)> reply) {
  uint64_t number = 0;
  {
    std::lock_guard<std::mutex> lock(reply_mutex_);
    number = first_reply_ + replies_.size();
    replies_.push_back(Reply{});
  }
  bool queued = false;
  if (light_ && !closed_.load()) {
    std::lock_guard<std::mutex> lock(light_->mutex);
    if (!light_->stop && light_->jobs.size() < LightWorker::kMaxWaiting) {
      light_->jobs.push_back(LightWorker::Job{request, reply, number});
      queued = true;
    }
  }
  if (!queued) {
    ROBOTKIT_LOG(robotkit::LOG_WARN, "light request refused: %zu calls already wait for the peripheral service",
                 LightWorker::kMaxWaiting);
    fillReply(number, reply(false));
    return;
  }
  light_->wake.notify_one();
  if (light_thread_.joinable()) return;
  // The worker keeps its own share of the state and reaches the connection
  // only while it exists.
  std::weak_ptr<PerSocketData> weak = shared_from_this();
  std::shared_ptr<LightWorker> worker = light_;
  light_thread_ = std::thread([weak, worker] {
    std::unique_lock<std::mutex> lock(worker->mutex);
    for (;;) {
      worker->wake.wait(lock, [&] { return worker->stop || !worker->jobs.empty(); });
      if (worker->stop) break;
      LightWorker::Job job = std::move(worker->jobs.front());
      worker->jobs.pop_front();
      lock.unlock();
      quor::peripheral::PeripheralSrv::Response response;
      const bool answered = worker->client->call(job.request, response, 3.0);
      std::string text = job.reply(answered);
      if (auto self = weak.lock()) self->fillReply(job.number, std::move(text));
      lock.lock();
    }
    lock.unlock();
    worker->client.reset();
  });
}

void Websocket::PerSocketData::onDiagnostics(const std::vector<DiagPtr>& msgs) {
  // Only this handler writes the state strings, one batch at a time, and
  // the batch goes in whole: a request answered during the hand-over of the
  // kept reports must not see an old warning without the OK that ended it.
  ConnState next = state();
  for (const DiagPtr& diag : msgs) {
    const DiagNotice notice = applyDiagnostic(next, *diag);
    if (!notice.title.empty()) {
      Object data;
      data["result"] = UnknownElement(notice.result);
      notify(robotkit::createSigString(notice.title, data));
    }
  }
  std::lock_guard<std::mutex> lock(state_mutex_);
  state_ = std::move(next);
}

void Websocket::PerSocketData::onImu(const quor::controller_msgs::IMUData& m) {
  if (!imu_on_.load(std::memory_order_relaxed)) return;
  fillVec(imu_obj_, "euler", m.euler);
  fillVec(imu_obj_, "quat", m.quat);
  fillVec(imu_obj_, "acc", m.acc);
  fillVec(imu_obj_, "gyro", m.gyro);
  notify(robotkit::createSigString("notify_imu", imu_obj_));
}

void Websocket::PerSocketData::onOdom(const quor::nav_msgs::Odometry& m) {
  if (!odom_on_.load(std::memory_order_relaxed)) return;
  const auto& p = m.pose.pose;
  const auto& t = m.twist.twist;
  const double orientation[4] = {p.orientation.x, p.orientation.y, p.orientation.z, p.orientation.w};
  const double position[3] = {p.position.x, p.position.y, p.position.z};
  const double linear[3] = {t.linear.x, t.linear.y, t.linear.z};
  const double angular[3] = {t.angular.x, t.angular.y, t.angular.z};
  fill(odom_obj_, "pose_orientation", orientation);
  fill(odom_obj_, "pose_position", position);
  fill(odom_obj_, "twist_linear", linear);
  fill(odom_obj_, "twist_angular", angular);
  notify(robotkit::createSigString("notify_odom", odom_obj_));
}

void Websocket::PerSocketData::infoLoop() {
  Object info;
  const auto period = std::chrono::nanoseconds(1000000000LL / 3);
  auto next = std::chrono::steady_clock::now();
  while (!lws_exit_sig.load()) {
    if (diag_id_) DiagHub::instance().poll(diag_id_);
    const ConnState s = state();
    info["imu"] = UnknownElement(s.imu);
    info["camera"] = UnknownElement(s.camera);
    info["motor"] = UnknownElement(s.motor);
    info["sw_version"] = UnknownElement(softwareVersion());
    info["battery"] = UnknownElement(s.battery);
    info["status"] = UnknownElement(s.status);
    notify(robotkit::createSigString("notify_robot_info", info));
    next += period;
    {
      std::unique_lock<std::mutex> lock(wake_mutex_);
      if (wake_.wait_until(lock, next, [this] { return closing_ || lws_exit_sig.load(); })) break;
    }
    const std::string id = robotkit::getRobotAccid();
    std::lock_guard<std::mutex> lock(state_mutex_);
    accid_ = id;
  }
}

}  // namespace signaling
