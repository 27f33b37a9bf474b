// The robot manager's requests from outside. The first byte picks the
// server: 0 HTTP (the request as the embedded server's parser reads it,
// then the fields the handlers take from it: path, session token from
// Cookie or Authorization, Content-Length, the form's boundary, the request
// value and an upload's file name), 1 the API websocket (the envelope and
// its route), 2 the console websocket (the session id).
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dorvex/auth.h"
#include "dorvex/http_server.h"
#include "dorvex/ws_request.h"
#include "quor/testing/fuzz_file.h"
#include "robotkit/signal.h"

namespace http = boost::beast::http;

namespace {

void writeSeed(const std::string& dir, const std::string& name, char server, const std::string& body) {
  quortest::writeBytes(dir + "/" + name, std::string(1, server) + body);
}

std::string form(const std::string& boundary, const std::string& head, const std::string& value) {
  return "--" + boundary + "\r\n" + head + "\r\n\r\n" + value + "\r\n--" + boundary + "--\r\n";
}

std::string post(const std::string& path, const std::string& headers, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 10.192.1.2\r\n" + headers + "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Requests as the robot manager's clients send them; API envelopes made by
// the envelope writer the servers answer with.
void writeSeeds(const std::string& dir) {
  const std::string b = "----form0123";
  const std::string type = "Content-Type: multipart/form-data; boundary=" + b + "\r\n";
  writeSeed(dir, "http_auth", 0, post("/auth", type, form(b, "Content-Disposition: form-data; name=\"passwd\"", "secret")));
  writeSeed(dir, "http_upload", 0,
            post("/upload?x=1", type + "Cookie: a=b; dorvex_session=0123abcd\r\n",
                 form(b, "Content-Disposition: form-data; name=\"file\"; filename=\"dir/pack.tar\"\r\n"
                         "Content-Type: application/octet-stream",
                      std::string("\x00\x01\x02tar", 6))));
  writeSeed(dir, "http_set_sn", 0,
            post("/set_sn", "Content-Type: multipart/form-data; boundary=\"q b\"; charset=utf-8\r\n"
                            "Authorization: Bearer 89ab  \r\n",
                 form("q b", "Content-Disposition: form-data; name=\"sn\"", "PF_KEST1A_0001")));
  writeSeed(dir, "http_get", 0, "GET /get_sn HTTP/1.1\r\nHost: robot\r\n\r\n");
  writeSeed(dir, "http_chunked", 0,
            "POST /set_param HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + type + "\r\n5\r\nabcde\r\n0\r\n\r\n");
  quor::json::Object data;
  data["name"] = quor::json::String("controller");
  writeSeed(dir, "api_sid", 1, robotkit::createSigString("request_sid", "g-1", 1700000000000L, data));
  writeSeed(dir, "api_config", 1, robotkit::createSigString("request_config_get", "g-2", 17L, data));
  writeSeed(dir, "api_operation", 1, robotkit::createSigString("request_operation_reboot", "g-3", 5L, data));
  writeSeed(dir, "api_empty", 1, "");
  writeSeed(dir, "console_sid", 2, " -42");
  writeSeed(dir, "console_big", 2, "2147483648");
}

void httpRequest(const char* p, size_t n) {
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(kShttpdMaxBody);
  boost::beast::error_code ec;
  size_t used = 0;
  while (used < n && !parser.is_done()) {
    const size_t k = parser.put(boost::asio::buffer(p + used, n - used), ec);
    if (ec || k == 0) break;
    used += k;
  }
  if (!parser.is_header_done()) return;
  const auto& req = parser.get();
  const boost::beast::string_view target = req.target();
  const std::string path(target.substr(0, std::min(target.size(), target.find('?'))));
  auto field = [&](http::field f) {
    auto it = req.find(f);
    return it == req.end() ? std::string() : std::string(it->value());
  };
  const std::string token = dorvex::tokenFromHeaders(field(http::field::cookie), field(http::field::authorization));
  if (token.size() > n) __builtin_trap();
  const std::string length = field(http::field::content_length);
  (void)dorvex::http_server::content_length_of(length.c_str());
  const std::string type = field(http::field::content_type);
  const std::string boundary = dorvex::http_server::form_boundary(type.c_str());
  // The body as the server hands it: with a NUL after its last byte.
  const std::string& body = req.body();
  const std::string end = "\r\n--" + boundary;
  const std::string value = dorvex::http_server::get_key_value(body.c_str(), body.size(), "\r\n\r\n", end.c_str());
  if (value.size() > body.size()) __builtin_trap();
  const size_t head_end = body.find("\r\n\r\n");
  if (head_end != std::string::npos) {
    const std::string name = dorvex::http_server::form_file_name(body.data(), head_end);
    if (name.find('/') != std::string::npos || name == "." || name == "..") __builtin_trap();
  }
  (void)path;
}

void apiMessage(const std::string& text) {
  dorvex::ApiRequest req;
  std::string why;
  try {
    if (!dorvex::parseApiRequest(text, &req, &why)) return;
  } catch (const std::exception&) {
    return;
  }
  (void)dorvex::apiRoute(req.title);
  if (dorvex::apiResponseTitle(req.title).compare(0, 9, "response_") != 0) __builtin_trap();
}

}  // namespace

// FUZZ_DORVEX_SEEDS=<folder>: writes the seed corpus and ends.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("FUZZ_DORVEX_SEEDS")) {
    writeSeeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char* p = reinterpret_cast<const char*>(data + 1);
  const size_t n = size - 1;
  switch (data[0] % 3) {
    case 0:
      httpRequest(p, n);
      break;
    case 1:
      apiMessage(std::string(p, n));
      break;
    default: {
      int sid = 0;
      std::string exact(p, n);  // exactly the frame's bytes
      if (dorvex::parseSid(exact.data(), exact.size(), &sid) && n == 0 && sid != 0) __builtin_trap();
      break;
    }
  }
  return 0;
}
