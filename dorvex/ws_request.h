#pragma once
// The robot manager's websocket requests read without a connection: the API
// server's envelope and the console server's session id.
#include <cstddef>
#include <string>

#include "platform/json/json.h"

namespace dorvex {

struct ApiRequest {
  quor::json::Object sig;  // the whole envelope
  std::string title, guid;
  long timestamp = 0;
};

// An API message as the server reads it: the envelope reader's rules (empty
// text: empty object; a reader error keeps what was read and is told in
// *read_error). False when it is no envelope (answered with
// "notify_invalid_request"); a member of the wrong kind or a timestamp
// beyond a long throws quor::json::Exception.
bool parseApiRequest(const std::string& text, ApiRequest* req, std::string* read_error);

enum class ApiRoute { kSid, kConfig, kOperation, kUnknown };
ApiRoute apiRoute(const std::string& title);
// The title of the answer to a request titled `title`.
std::string apiResponseTitle(const std::string& title);

// The session id at the start of a console message, as strtol reads it,
// from at most 32 bytes; false when it does not fit a session id.
bool parseSid(const char* in, size_t len, int* sid);

}  // namespace dorvex
