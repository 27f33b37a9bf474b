// signaling: the SDK websocket server node.
#include "quor/os/core.h"
#include "robotkit/mtrace.h"
#include "signaling/websocket.h"

namespace {
void onShutdown() {
  signaling::stop();
  quor::shutdown();
}
}  // namespace

int main() {
  quor::init("signaling_node", onShutdown, 0, "127.0.0.1", true);
  if (!signaling::run()) {
    // The launcher restarts the program; the port may be free by then.
    robotkit::mtrace(robotkit::LOG_ERROR, __FILE__, __LINE__, __func__,
                     "signaling ws cannot listen on %d (port taken?)", signaling::kPort);
    quor::shutdown();
    return 1;
  }
  quor::spin();
  // The server closes every connection before the process goes.
  signaling::Websocket::join();
  return 0;
}
