#pragma once
// Sessions of the robot manager: the session counter, the console writer of
// each session, the configuration file manager and the command executers.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "dorvex/cmd.h"
#include "dorvex/config_manager.h"
#include "platform/json/json.h"

namespace dorvex {

class RobotManager {
 public:
  // Lives until the process ends (server threads use it to the last).
  static RobotManager& getInstance();

  // Next session id: 1 .. 100000001, then 1 again.
  int nextSid();
  // An API connection with this session id is open / has closed.
  void openApi(int sid);

  // Binds a console connection (identified by `owner`) to an open API
  // session: new executer, writer stored. -1 when no API connection has it.
  int addClient(int sid, CmdWriter writer, const void* owner);
  void sendToClient(int sid, const std::string& text);
  // API connection closed: the session's executer and binding end.
  int closeApi(int sid);
  // Console connection `owner` closed: the session ends when it is still
  // bound to that connection.
  int closeClient(int sid, const void* owner);

  // "request_operation" on the API connection of session `conn_sid`.
  int handleOperation(int conn_sid, const std::string& title, const quor::json::Object& request,
                      quor::json::Object& data);

  ConfigManager& config() { return config_manager_; }
  CmdManager& cmds() { return cmd_manager_; }
  // End of the process: every executer stops.
  void stopAll();

  // Test hook: the value the counter continues from.
  void setSidCounter(int value) { sid_counter_.store(value); }

 private:
  struct Client {
    CmdWriter writer;
    const void* owner;
  };
  int closeSessionLocked(int sid);

  std::atomic<int32_t> sid_counter_{0};
  std::mutex mutex_;
  std::unordered_map<int, Client> clients_;
  std::multiset<int> open_api_;
  ConfigManager config_manager_;
  CmdManager cmd_manager_;
};

}  // namespace dorvex
