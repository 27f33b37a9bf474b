#include "dorvex/srv_client.h"

#include "dorvex/robot_manager.h"
#include "robotkit/mtrace.h"

namespace dorvex {

SrvClient::SrvClient()
    : upgrade_client_("/srv/upgrade"),
      upgrade_state_sub_("/topic/upgrade/state", &SrvClient::handleUpgradeState_, this) {
  ROBOTKIT_LOG(robotkit::LOG_INFO, "upgrade client /srv/upgrade");
  ROBOTKIT_LOG(robotkit::LOG_INFO, "upgrade sub /topic/upgrade/state");
  quor::nh()->serviceClient(upgrade_client_);
  quor::nh()->subscribe(upgrade_state_sub_, false, false, -1);
}

int SrvClient::handleUpgrade(int cmd, std::string content, double timeout) {
  quor::upgrade::UpgradeRequest req;
  quor::upgrade::UpgradeResponse res;
  req.cmd = static_cast<int8_t>(cmd);
  req.content = std::move(content);
  if (!upgrade_client_.call(req, res, timeout)) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "call upgrade service ret:%d msg:%s", 0, "");
    return 0;
  }
  return static_cast<int>(res.result);
}

void SrvClient::handleUpgradeState_(const std::shared_ptr<const quor::task_state_msgs::TaskState>& msg) {
  RobotManager::getInstance().sendToClient(upgrade_sid_.load(), msg->data);
}

}  // namespace dorvex
