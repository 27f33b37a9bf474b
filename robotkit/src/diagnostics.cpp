#include "robotkit/diagnostics.h"

#include <quor_msgs/Log.h>

#include "quor/os/node_handle_base.h"
#include "quor/os/subscriber.h"
#include "quor/os/time.h"
#include "robotkit/diag_window.h"
#include "robotkit/mtrace.h"

namespace robotkit {
namespace {

using quor::diagnostic_msgs::DiagnosticValue;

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
