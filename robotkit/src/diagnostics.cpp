#include "robotkit/diagnostics.h"

#include <quor_msgs/Log.h>

#include <map>
#include <mutex>
#include <string>

#include "quor/os/node_handle_base.h"
#include "quor/os/publisher.h"
#include "quor/os/subscriber.h"
#include "quor/os/time.h"
#include "robotkit/diag_window.h"
#include "robotkit/mtrace.h"

namespace robotkit {
namespace {

using quor::diagnostic_msgs::DiagnosticValue;

// One latched publisher per name: the graph keeps the newest value of every
// name, and a program that subscribes later (a calibration started by hand
// while the robot runs, a restarted node) receives the current state of
// every reporter in its start-up window instead of waiting for a change that
// may never come. Publishers live as long as the process.
quor::Publisher* publisherFor(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, quor::Publisher*> publishers;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = publishers.find(name);
  if (it != publishers.end()) return it->second;
  auto* publisher = new quor::Publisher("/diagnostics_value", DiagnosticValue());
  if (!quor::nh()->advertise(*publisher, true, 50)) {
    delete publisher;
    return nullptr;
  }
  publishers.emplace(name, publisher);
  return publisher;
}

void send(const std::string& name, const std::string* frame_id, int code, int level, const std::string& message) {
  if (!quor::nh()->ok()) {
    robotkit::mtrace(quor::quor_msgs::Log::ERROR, __FILE__, __LINE__, "publish", "Please init quor!");
    return;
  }
  DiagnosticValue value;
  value.header.stamp = quor::Time::now();
  if (frame_id) value.header.frame_id = *frame_id;
  value.level = level;
  value.name = name;
  value.code = code;
  value.message = message;
  if (quor::Publisher* publisher = publisherFor(name))
    publisher->publish(value);
  else
    quor::nh()->diag(value);
}

}  // namespace

void Diagnostics::publish(const std::string& name, int code, int level, const std::string& message) {
  send(name, nullptr, code, level, message);
}

void Diagnostics::publish(const std::string& name, const std::string& frame_id, int code, int level,
                          const std::string& message) {
  send(name, &frame_id, code, level, message);
}

void Diagnostics::subscribe(Callback callback) {
  if (!quor::nh()->ok()) {
    robotkit::mtrace(quor::quor_msgs::Log::ERROR, __FILE__, __LINE__, "subscribe", "Please init quor!");
    return;
  }
  if (!callback) {
    robotkit::mtrace(quor::quor_msgs::Log::ERROR, __FILE__, __LINE__, "subscribe", "empty diagnostics callback");
    return;
  }
  // The window starts here; the subscriber lives as long as the process.
  auto* sub = new quor::Subscriber<DiagnosticValue>("/diagnostics_value", DiagWindow(std::move(callback)));
  quor::nh()->subscribe(*sub, true, true, -1);
}

}  // namespace robotkit
