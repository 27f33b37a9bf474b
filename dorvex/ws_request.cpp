// Websocket requests of the robot manager (see ws_request.h).
#include "dorvex/ws_request.h"

#include <algorithm>
#include <cmath>

#include "robotkit/signal.h"

namespace dorvex {

bool parseApiRequest(const std::string& text, ApiRequest* req, std::string* read_error) {
  req->sig = quor::json::Object();
  if (!text.empty()) {
    try {
      quor::json::Reader::Read(req->sig, text);
    } catch (const quor::json::Exception& e) {
      if (read_error) *read_error = e.what();
    }
  }
  if (!robotkit::isSigValid(req->sig)) return false;
  const quor::json::Object& sig = req->sig;
  req->title = robotkit::getSigString(sig["title"]);
  req->guid = robotkit::getSigString(sig["guid"]);
  const double ts = robotkit::getSigNumber(sig["timestamp"]);
  if (!std::isfinite(ts) || std::fabs(ts) >= 9.2e18) throw quor::json::Exception("timestamp out of range");
  req->timestamp = static_cast<long>(ts);
  return true;
}

ApiRoute apiRoute(const std::string& title) {
  if (title.find("request_sid") != std::string::npos) return ApiRoute::kSid;
  if (title.find("request_config") != std::string::npos) return ApiRoute::kConfig;
  if (title.find("request_operation") != std::string::npos) return ApiRoute::kOperation;
  return ApiRoute::kUnknown;
}

std::string apiResponseTitle(const std::string& title) {
  return "response_" + (title.size() > 8 ? title.substr(8) : std::string());
}

bool parseSid(const char* in, size_t len, int* sid) {
  len = std::min<size_t>(len, 32);
  size_t i = 0;
  while (i < len && (in[i] == ' ' || (in[i] >= '\t' && in[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < len && (in[i] == '+' || in[i] == '-')) neg = in[i++] == '-';
  long long v = 0;
  for (; i < len && in[i] >= '0' && in[i] <= '9'; ++i) {
    v = v * 10 + (in[i] - '0');
    if (v > 2147483648LL) return false;
  }
  if (neg) v = -v;
  if (v > 2147483647LL || v < -2147483648LL) return false;
  *sid = static_cast<int>(v);
  return true;
}

}  // namespace dorvex
