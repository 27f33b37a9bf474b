#pragma once
// HTTP endpoints of the robot manager: uploads and upgrades, robot data and
// system functions, on the embedded server (platform/shttpd) polled by one
// thread of their own. Every handler runs on that thread.
//
// A request value is the first part of a multipart form: the text between
// the first empty line of the body and "\r\n--" + the Content-Type's
// boundary ("\r\n--" when it names none).
//
// Guarded endpoints need a session token from "/auth" (cookie
// "dorvex_session" or "Authorization: Bearer"); DORVEX_AUTH=0 opens them.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/shttpd/shttpd.h"

namespace dorvex {

class SrvClient;

namespace http_server {

// The state of one upload request.
struct TransState {
  TransState(uint64_t length, const char* type);
  ~TransState();
  int fd = -1;
  uint64_t content_len = 0;
  uint64_t readed_len = 0;
  bool header_found = false;
  bool write_finished = false;
  bool upload_done = false;
  std::string content_type;
  std::string boundary;  // "\r\n--" + the form's boundary: where the file ends
  std::string filename;
};

extern std::atomic<bool> is_stop;
extern SrvClient* srv_client;
extern TransState* s_state;
extern std::mutex s_mtx;
extern const char* const PACK_DIR;
extern std::string ota_pack_name;

// Starts the server thread with the program's command line. False (nothing
// started) when the command line holds an option the server does not know.
bool run(int argc, char** argv);
void stop();
// Waits for the server thread after stop().
void join();

// Upload size limit: DORVEX_UPLOAD_MAX bytes, default 1 GiB.
uint64_t uploadMax();

int handle_http_head(shttpd_arg* arg);
int init_state(shttpd_arg* arg, const char* content_length, const char* content_type);
// The text of `content` (`len` bytes) between the first `key` and the next
// `end` (to the end of `content` when `end` is null); it ends early at a NUL.
std::string get_key_value(const char* content, size_t len, const char* key, const char* end);
// The same search: the value's start in *value and its length; 0 (and
// *value unchanged) when nothing is found.
int find_key_value(const char** value, const char* content, size_t len, const char* key, const char* end);
// The request value of a form post (see above).
std::string request_value(shttpd_arg* arg);
// The form's boundary from a Content-Type text: the parameter's value
// without quotes and without later parameters ("" when it names none).
std::string form_boundary(const char* content_type);
// The leading decimal digits of a Content-Length text (0 when none),
// UINT64_MAX when they do not fit.
uint64_t content_length_of(const char* text);
// The upload's file name from the head of its form part (`len` bytes): the
// "filename" parameter without any folder; "" when missing, "." or "..".
std::string form_file_name(const char* head, size_t len);

void handle_upload(shttpd_arg* arg);
void handle_upload_process(shttpd_arg* arg);
void handle_upgrade(shttpd_arg* arg);
void handle_upgrade_roll_back(shttpd_arg* arg);
void handle_get_local_version(shttpd_arg* arg);
void handle_get_sn(shttpd_arg* arg);
void handle_get_config_ecm(shttpd_arg* arg);
void handle_set_sn(shttpd_arg* arg);
void handle_set_config_ecm(shttpd_arg* arg);
void handle_get_file(shttpd_arg* arg);
void handle_set_urdf(shttpd_arg* arg);
void handle_set_param(shttpd_arg* arg);
void handle_get_network_interfaces(shttpd_arg* arg);
void handle_get_robot_info(shttpd_arg* arg);
void handle_export_imptdata(shttpd_arg* arg);
void handle_import_imptdata(shttpd_arg* arg);
void handle_enable_camera(shttpd_arg* arg);
void handle_disable_camera(shttpd_arg* arg);
void handle_reboot(shttpd_arg* arg);
void handle_auth(shttpd_arg* arg);
void handle_switch_lan(shttpd_arg* arg);

// Writes a whole reply and ends the request.
void reply(shttpd_arg* arg, const std::string& text);

}  // namespace http_server
}  // namespace dorvex
