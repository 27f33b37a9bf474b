#pragma once
// The control socket: one request and one reply per connection.
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "quor/tools/quorlaunch/control_protocol.h"
#include "quor/tools/quorlaunch/epoll.h"
#include "quor/tools/quorlaunch/node.h"

namespace quor {
namespace launch {

class ControlNode {
 public:
  using Operation = std::function<std::shared_ptr<ControlResponse>(const std::string&)>;

  // Creates the control directory on first use; throws a filesystem error
  // when it cannot be created.
  static ControlNode& getInstance();
  ~ControlNode();

  bool init(Epoll& epoll);
  int createSocket(const std::string& name, int type, mode_t mode);
  void controlHandler();

 private:
  ControlNode();
  // The control directory must be a real directory of the launcher's user.
  bool checkDirectory();
  bool peerAllowed(int fd);

  std::shared_ptr<ControlResponse> nodeStart(const std::string& name);
  std::shared_ptr<ControlResponse> nodeStop(const std::string& name);
  std::shared_ptr<ControlResponse> nodeRestart(const std::string& name);
  std::shared_ptr<ControlResponse> nodeStatus(const std::string& name);
  std::shared_ptr<ControlResponse> nodeDisable(const std::string& name);
  std::shared_ptr<ControlResponse> nodeEnable(const std::string& name);
  std::shared_ptr<ControlResponse> simple(const std::string& name, bool (Node::*op)());

  int fd_ = -1;
  NodeManager& manager_;
  std::map<uint32_t, Operation> commands_;
};

// Socket mode from QUOR_LAUNCH_SOCKET_MODE (octal), default 0660.
mode_t socketModeSetting();

}  // namespace launch
}  // namespace quor
