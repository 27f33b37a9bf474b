#pragma once
// Client of the software upgrade service: requests on "/srv/upgrade", and
// the service's progress texts from "/topic/upgrade/state" relayed to the
// console connection of the session that asked last.
#include <atomic>
#include <memory>
#include <string>

#include <task_state_msgs/TaskState.h>
#include <upgrade/Upgrade.h>

#include "quor/os/quor.h"

namespace dorvex {

class SrvClient {
 public:
  SrvClient();
  // One request; the response's result, 0 when none arrived.
  int handleUpgrade(int cmd, std::string content, double timeout);

  std::atomic<int> upgrade_sid_{-1};

 private:
  void handleUpgradeState_(const std::shared_ptr<const quor::task_state_msgs::TaskState>& msg);

  quor::ServiceClient<quor::upgrade::Upgrade> upgrade_client_;
  quor::Subscriber<quor::task_state_msgs::TaskState, SrvClient> upgrade_state_sub_;
};

}  // namespace dorvex
