// The SDK server's handling of one request text, against a session that
// records what the request does. Every reply must be JSON our reader takes
// (so valid UTF-8, what a websocket text frame must carry).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "platform/json/json.h"
#include "signaling/request.h"

namespace {

class Recorder : public signaling::Session {
 public:
  std::string accid() override { return "WF_KEST1A_0042"; }
  signaling::ConnState state() override { return state_; }
  void enableImu(bool) override {}
  void enableOdom(bool) override {}
  void publishJoy(const quor::sensor_msgs::Joy&) override {}
  void publishTwist(const quor::geometry_msgs::Twist&) override {}
  void publishStair(bool) override {}
  void callPeripheral(const quor::peripheral::PeripheralSrv::Request&,
                      std::function<std::string(bool)> reply) override {
    send(reply(true));
  }
  void send(const std::string& text) override {
    quor::json::UnknownElement e;
    quor::json::Reader::Read(e, text);  // throws, and so fails, on a text it cannot read
  }
  signaling::ConnState state_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/fuzz_request.XXXXXX";
  if (!mkdtemp(dir)) return 0;
  std::ofstream(std::string(dir) + "/sn.yaml") << "sn: WF_KEST1A_0042\n";
  setenv("QUOR_IMPTDATA", dir, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Recorder session;
  session.state_.status = size ? "WALK" : "UNKNOW";
  signaling::handleRequest(session, std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
