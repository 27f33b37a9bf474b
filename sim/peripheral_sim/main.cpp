// peripheral_sim: the simulated robot's "/srv/peripheral". Prints every
// request on standard output and answers result 0; with --no-answer it
// prints the request and never answers (the caller's call times out).
#include <cstdio>
#include <cstring>
#include <string>

#include <peripheral/PeripheralSrv.h>

#include "quor/os/quor.h"

namespace {

using Srv = quor::peripheral::PeripheralSrv;

void usage() { std::fprintf(stderr, "usage: peripheral_sim [--no-answer]\n"); }

void print(const Srv::Request& req, bool answered) {
  std::string data;
  for (size_t i = 0; i < req.data.size(); ++i) data += (i ? "," : "") + std::to_string(req.data[i]);
  std::printf("peripheral dev_type=%d dev_cmd=%d data=[%s]%s\n", static_cast<int>(req.dev_type),
              static_cast<int>(req.dev_cmd), data.c_str(), answered ? "" : " (not answered)");
  std::fflush(stdout);
}

// Takes requests like the real service and never sends a response.
class SilentServer : public quor::ServiceServer<Srv> {
 public:
  SilentServer() : quor::ServiceServer<Srv>("/srv/peripheral", [](const Srv::Request&, Srv::Response&) {}) {}
  void callback(uint8_t* buffer, int length) override {
    if (!enabled || length < static_cast<int>(quor::CALLER_ID_SIZE)) return;
    Srv::Request request;
    request.deserialize(buffer + quor::CALLER_ID_SIZE, length - quor::CALLER_ID_SIZE);
    print(request, false);
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool answer = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-answer") == 0) {
      answer = false;
    } else {
      usage();
      return 2;
    }
  }
  if (!quor::init("peripheral_sim", [] { quor::shutdown(); }, 0, "127.0.0.1", true)) {
    std::fprintf(stderr, "peripheral_sim: cannot join the middleware\n");
    return 1;
  }
  if (answer) {
    quor::ServiceServer<Srv> server("/srv/peripheral", [](const Srv::Request& req, Srv::Response& resp) {
      print(req, true);
      resp.result = 0;
      resp.msg = "ok";
    });
    quor::nh()->advertiseService(server);
    quor::spin();
  } else {
    SilentServer server;
    quor::nh()->advertiseService(server);
    quor::spin();
  }
  return 0;
}
