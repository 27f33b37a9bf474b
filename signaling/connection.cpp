// A connection's state, notifications and middleware endpoints.
#include <chrono>

#include <geometry_msgs/Twist.h>
#include <sensor_msgs/Joy.h>
#include <std_msgs/Bool.h>

#include "dorvex/robot_info.h"
#include "quor/os/node_handle_base.h"
#include "robotkit/mtrace.h"
#include "robotkit/signal.h"
#include "signaling/diag_hub.h"
#include "signaling/websocket.h"

namespace signaling {

using quor::json::Array;
using quor::json::Number;
using quor::json::Object;
using quor::json::UnknownElement;

const char* softwareVersion() { return dorvex::kSoftwareVersion; }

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
  diag_id_ = DiagHub::instance().add([weak](const DiagPtr& msg) {
    if (auto self = weak.lock())
      if (!self->closed_.load()) self->onDiagnostic(*msg);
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

  peripheral_ = std::make_unique<quor::ServiceClient<quor::peripheral::PeripheralSrv>>("/srv/peripheral");
  quor::nh()->serviceClient(*peripheral_);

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
  peripheral_.reset();
}

void Websocket::PerSocketData::doRequestCmd(const quor::std_msgs::String& msg) { handleRequest(*this, msg.data); }

int Websocket::PerSocketData::write_some(const unsigned char* data, int length) {
  if (length > 0) queue_->push(data, static_cast<size_t>(length));
  return length;
}

void Websocket::PerSocketData::send(const std::string& text) {
  write_some(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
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

bool Websocket::PerSocketData::callPeripheral(quor::peripheral::PeripheralSrv::Request& request) {
  if (!peripheral_) return false;
  quor::peripheral::PeripheralSrv::Response response;
  return peripheral_->call(request, response, 3.0);
}

void Websocket::PerSocketData::onDiagnostic(const quor::diagnostic_msgs::DiagnosticValue& diag) {
  // Only this handler writes the state strings, one message at a time.
  ConnState next = state();
  const DiagNotice notice = applyDiagnostic(next, diag);
  if (!notice.title.empty()) {
    Object data;
    data["result"] = UnknownElement(notice.result);
    send(robotkit::createSigString(notice.title, data));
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
  send(robotkit::createSigString("notify_imu", imu_obj_));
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
  send(robotkit::createSigString("notify_odom", odom_obj_));
}

void Websocket::PerSocketData::infoLoop() {
  Object info;
  const auto period = std::chrono::nanoseconds(1000000000LL / 3);
  auto next = std::chrono::steady_clock::now();
  while (!lws_exit_sig.load()) {
    const ConnState s = state();
    info["imu"] = UnknownElement(s.imu);
    info["camera"] = UnknownElement(s.camera);
    info["motor"] = UnknownElement(s.motor);
    info["sw_version"] = UnknownElement(softwareVersion());
    info["battery"] = UnknownElement(s.battery);
    info["status"] = UnknownElement(s.status);
    send(robotkit::createSigString("notify_robot_info", info));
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
