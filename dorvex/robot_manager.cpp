#include "dorvex/robot_manager.h"

#include <cmath>

#include "robotkit/mtrace.h"

namespace dorvex {

RobotManager& RobotManager::getInstance() {
  static RobotManager* manager = new RobotManager;
  return *manager;
}

int RobotManager::nextSid() {
  if (sid_counter_.load() > 100000000) sid_counter_.store(0);
  return ++sid_counter_;
}

void RobotManager::openApi(int sid) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_api_.insert(sid);
}

int RobotManager::addClient(int sid, CmdWriter writer, const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (open_api_.count(sid) == 0) {
    ROBOTKIT_LOG(robotkit::LOG_WARN, "output sid:%d names no open api session; ignored", sid);
    return -1;
  }
  cmd_manager_.createCmdExecuter(sid);
  clients_[sid] = Client{writer, owner};
  cmd_manager_.setCmdWriter(sid, writer);
  return 0;
}

void RobotManager::sendToClient(int sid, const std::string& text) {
  ROBOTKIT_LOG(robotkit::LOG_INFO, "sendToClient sid:%d len:%zu", sid, text.size());
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = clients_.find(sid);
  if (it == clients_.end()) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "can't found sid:%d", sid);
    return;
  }
  it->second.writer(text.data(), static_cast<int>(text.size()));
}

int RobotManager::closeSessionLocked(int sid) {
  cmd_manager_.closeCmdExecuter(sid);
  return clients_.erase(sid) ? 0 : -1;
}

int RobotManager::closeApi(int sid) {
  ROBOTKIT_LOG(robotkit::LOG_INFO, "closeClient sid:%d", sid);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_api_.find(sid);
  if (it != open_api_.end()) open_api_.erase(it);
  return closeSessionLocked(sid);
}

int RobotManager::closeClient(int sid, const void* owner) {
  ROBOTKIT_LOG(robotkit::LOG_INFO, "closeClient sid:%d", sid);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = clients_.find(sid);
  if (it == clients_.end() || it->second.owner != owner) return -1;
  return closeSessionLocked(sid);
}

int RobotManager::handleOperation(int conn_sid, const std::string& title, const quor::json::Object& request,
                                  quor::json::Object& data) {
  const quor::json::Object& req = request["data"];
  const std::string cmd = static_cast<const quor::json::String&>(req["cmd"]).Value();
  const double sid_value = static_cast<const quor::json::Number&>(req["sid"]).Value();
  if (!std::isfinite(sid_value) || sid_value <= -2147483649.0 || sid_value >= 2147483648.0)
    throw quor::json::Exception("sid out of range");
  const int sid = static_cast<int>(sid_value);
  int result = -1;
  bool open;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open = open_api_.count(sid) != 0;
  }
  if (sid != conn_sid || !open) {
    ROBOTKIT_LOG(robotkit::LOG_WARN, "request_operation for sid:%d on session %d refused", sid, conn_sid);
  } else {
    ROBOTKIT_LOG(robotkit::LOG_INFO, "handle sid:%d cmd (%zu bytes)", sid, cmd.size());
    result = cmd_manager_.handle(sid, cmd);
  }
  data["result"] = quor::json::String(result == 0 ? "success" : "fail");
  return result;
}

void RobotManager::stopAll() { cmd_manager_.stopAll(); }

}  // namespace dorvex
