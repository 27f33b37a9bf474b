// dorvex: the robot manager node (robot information, API, console and ping
// websocket servers, HTTP endpoints). The command line is the HTTP server's:
// -ports <port> (default 8080), -root <dir>, -threads 1.
#include "dorvex/auth.h"
#include "dorvex/cmd.h"
#include "dorvex/http_server.h"
#include "dorvex/robot_info.h"
#include "dorvex/robot_manager.h"
#include "dorvex/websocket.h"
#include "quor/os/core.h"
#include "robotkit/mtrace.h"

namespace {

void onShutdown() {
  ROBOTKIT_LOG(robotkit::LOG_WARN, "stop http_server!!!");
  dorvex::http_server::stop();
  ROBOTKIT_LOG(robotkit::LOG_WARN, "stop wss!!!");
  dorvex::Websocket::stop();
  quor::shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  quor::init("dorvex", onShutdown, 0, "127.0.0.1", true);
  dorvex::PasswordStore::init();
  robotkit::set_log_size(1024);
  if (!dorvex::authEnforced())
    ROBOTKIT_LOG(robotkit::LOG_WARN,
                 "DORVEX_AUTH=0: websocket handshakes and HTTP endpoints are accepted without a session token");
  dorvex::RobotInfo::getInstance();
  dorvex::Websocket::run();
  if (!dorvex::http_server::run(argc, argv)) {
    dorvex::Websocket::stop();
    dorvex::Websocket::join();
    quor::shutdown();
    return 2;
  }
  ROBOTKIT_LOG(robotkit::LOG_INFO, "dorvex running!");
  quor::spin();
  // The servers close their connections (ending the sessions and their
  // commands) before the process goes.
  dorvex::Websocket::join();
  dorvex::http_server::join();
  dorvex::RobotManager::getInstance().stopAll();
  dorvex::Reaper::instance().drain(1.0);
  ROBOTKIT_LOG(robotkit::LOG_WARN, "dorvex eixt!!!");
  return 0;
}
