// The HTTP frame: server thread, endpoint table, token gate, request values,
// and the upload and upgrade endpoints.
#include "dorvex/http_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <thread>

#include "dorvex/auth.h"
#include "dorvex/robot_info.h"
#include "dorvex/srv_client.h"
#include "robotkit/mtrace.h"

namespace dorvex {
namespace http_server {

std::atomic<bool> is_stop{false};
SrvClient* srv_client = nullptr;
TransState* s_state = nullptr;
std::mutex s_mtx;
const char* const PACK_DIR = "/tmp/";
std::string ota_pack_name;

namespace {

using Clock = std::chrono::steady_clock;

std::thread g_thread;
shttpd_ctx* g_ctx = nullptr;

const char* const kOk = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// The fixed-size buffer of a piece and the first piece's part header.
constexpr size_t kHeaderMax = kShttpdPieceSize;

}  // namespace

TransState::TransState(uint64_t length, const char* type) : content_len(length), content_type(type ? type : "") {
  ROBOTKIT_LOG(robotkit::LOG_WARN, "TransState() content_type:%.256s length:%llu", content_type.c_str(),
               static_cast<unsigned long long>(content_len));
}

TransState::~TransState() {
  if (fd >= 0) ::close(fd);
  ROBOTKIT_LOG(robotkit::LOG_WARN, "~TransState()");
}

uint64_t uploadMax() {
  const char* env = std::getenv("DORVEX_UPLOAD_MAX");
  if (env && *env) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(env, &end, 10);
    if (end && !*end && v > 0) return v;
  }
  return 1ull << 30;
}

void reply(shttpd_arg* arg, const std::string& text) {
  // printf stops at a NUL: write the text between NULs, each NUL with %c.
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t nul = text.find('\0', pos);
    const size_t end = nul == std::string::npos ? text.size() : nul;
    if (end > pos) shttpd_printf(arg, "%.*s", static_cast<int>(end - pos), text.data() + pos);
    if (nul == std::string::npos) break;
    shttpd_printf(arg, "%c", '\0');
    pos = nul + 1;
  }
  arg->flags |= SHTTPD_END_OF_OUTPUT;
}

std::string get_key_value(const char* content, size_t len, const char* key, const char* end) {
  if (!content || !key) {
    ROBOTKIT_LOG(robotkit::LOG_WARN, "invalid content or key");
    return std::string();
  }
  const std::string text(content, len);
  const size_t k = text.find(key);
  if (k == std::string::npos) return std::string();
  const size_t start = k + std::strlen(key);
  size_t stop = text.size();
  if (end) {
    stop = text.find(end, start);
    if (stop == std::string::npos) {
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s***%s not found", key, end);
      return std::string();
    }
  }
  std::string value = text.substr(start, stop - start);
  const size_t nul = value.find('\0');
  if (nul != std::string::npos) value.resize(nul);
  return value;
}

int find_key_value(const char** value, const char* content, size_t len, const char* key, const char* end) {
  if (!value || !content || !key) {
    ROBOTKIT_LOG(robotkit::LOG_WARN, "invalid content or key");
    return 0;
  }
  const std::string text(content, len);
  const size_t k = text.find(key);
  if (k == std::string::npos) return 0;
  const size_t start = k + std::strlen(key);
  size_t stop = text.size();
  if (end) {
    stop = text.find(end, start);
    if (stop == std::string::npos) {
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s***%s not found", key, end);
      return 0;
    }
  }
  const size_t nul = text.find('\0', start);
  if (nul != std::string::npos && nul < stop) stop = nul;
  if (stop == start) return 0;
  *value = content + start;
  return static_cast<int>(stop - start);
}

std::string form_boundary(const char* content_type) {
  if (!content_type) return std::string();
  std::string b = get_key_value(content_type, std::strlen(content_type), "boundary=", nullptr);
  if (!b.empty() && b[0] == '"') {
    const size_t q = b.find('"', 1);
    b = q == std::string::npos ? std::string() : b.substr(1, q - 1);
  } else {
    const size_t semi = b.find(';');
    if (semi != std::string::npos) b.resize(semi);
    while (!b.empty() && (b.back() == ' ' || b.back() == '\t')) b.pop_back();
  }
  return b;
}

uint64_t content_length_of(const char* text) {
  uint64_t length = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    if (length > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    length = length * 10 + static_cast<uint64_t>(*p - '0');
  }
  return length;
}

std::string form_file_name(const char* head, size_t len) {
  std::string name = get_key_value(head, len, "filename=\"", "\"");
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (name == "." || name == "..") return std::string();
  return name;
}

std::string request_value(shttpd_arg* arg) {
  const std::string boundary = form_boundary(shttpd_get_header(arg, "Content-Type"));
  const std::string end = "\r\n--" + boundary;
  return get_key_value(arg->in.buf, static_cast<size_t>(std::max(0, arg->in.len)), "\r\n\r\n", end.c_str());
}

int init_state(shttpd_arg* arg, const char* content_length, const char* content_type) {
  if (!arg || !content_length || !content_type) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "invalid params:arg:%p len:%p type:%p", static_cast<void*>(arg), content_length,
                 content_type);
    return 1;
  }
  std::lock_guard<std::mutex> lock(s_mtx);
  if (s_state) {
    ROBOTKIT_LOG(robotkit::LOG_WARN, "already uploading");
    reply(arg, "HTTP/1.0 400\r\nContent-Type: text/plain\r\n\r\nalready uploading");
    return 1;
  }
  const uint64_t length = content_length_of(content_length);
  if (length == 0) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "content lenght must > 0");
    reply(arg, "HTTP/1.0 411\r\n\r\nLength Required");
    return 1;
  }
  if (length > uploadMax()) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "content length %llu above the upload limit %llu",
                 static_cast<unsigned long long>(length), static_cast<unsigned long long>(uploadMax()));
    reply(arg, "HTTP/1.0 413\r\n\r\nPayload Too Large");
    return 1;
  }
  auto* state = new TransState(length, content_type);
  s_state = state;
  arg->state = state;
  return 0;
}

int handle_http_head(shttpd_arg* arg) {
  if (arg->state) {
    if (arg->flags & SHTTPD_CONNECTION_ERROR) {
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "connect error");
      return 1;
    }
    return 0;
  }
  if (arg->flags & SHTTPD_CONNECTION_ERROR) return 1;
  const char* length = shttpd_get_header(arg, "Content-Length");
  if (!length) {
    reply(arg, "HTTP/1.0 411\r\n\r\nContent-Length must be setted");
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "content lenght error");
    return 1;
  }
  const char* type = shttpd_get_header(arg, "Content-Type");
  if (!type) {
    reply(arg, "HTTP/1.0 411\r\n\r\nContent-Type must be setted");
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "content type error");
    return 1;
  }
  return init_state(arg, length, type);
}

namespace {

bool writeAll(int fd, const char* p, size_t n) {
  while (n) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Opens the upload file: never through a link, never anything but a
// regular file, readable by its owner only.
int openUpload(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Writes the file bytes of one offered piece. The file ends at the first
// "\r\n--<boundary>"; the bytes that could be the start of that mark are
// left unconsumed, so a mark split across two pieces is still found.
int write_file_content(shttpd_arg* arg, TransState* st, size_t start) {
  const char* buf = arg->in.buf;
  const size_t len = static_cast<size_t>(arg->in.len);
  const uint64_t body_left = st->content_len - st->readed_len;  // including these bytes
  size_t consumed = len;
  if (!st->write_finished) {
    const std::string piece(buf + start, len - start);
    const size_t mark = piece.find(st->boundary);
    size_t file_end;
    if (mark != std::string::npos) {
      file_end = start + mark;
      st->write_finished = true;
    } else if (len >= body_left) {
      // The whole body is here and the file part never ends.
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "invalid form data: no closing delimiter");
      reply(arg, "HTTP/1.0 400\r\n\r\ninvalid form data");
      return 1;
    } else {
      const size_t keep = std::min(piece.size(), st->boundary.size() - 1);
      file_end = len - keep;
      consumed = file_end;
    }
    if (file_end > start && !writeAll(st->fd, buf + start, file_end - start)) {
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "write file err:%s", std::strerror(errno));
      reply(arg, "HTTP/1.0 500\r\n\r\nInternal Server Error");
      return 1;
    }
    if (st->write_finished) ROBOTKIT_LOG(robotkit::LOG_WARN, "write file<%s> finished", st->filename.c_str());
  }
  // Bytes after the file part (its closing delimiter, later parts) are
  // consumed without entering the file.
  st->readed_len += consumed;
  arg->in.num_bytes = static_cast<int>(consumed);
  return 0;
}

int handle_form_data(shttpd_arg* arg) {
  auto* st = static_cast<TransState*>(arg->state);
  if (!st) {
    reply(arg, "HTTP/1.0 500\r\n\r\nInternal Server Error");
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "trans state is null");
    return 1;
  }
  ROBOTKIT_LOG(robotkit::LOG_DEBUG, "buf_len:%d readed_len:%llu content_len:%llu", arg->in.len,
               static_cast<unsigned long long>(st->readed_len), static_cast<unsigned long long>(st->content_len));
  if (arg->in.len <= 0) return 0;
  size_t start = 0;
  if (!st->header_found) {
    const std::string boundary = form_boundary(st->content_type.c_str());
    if (boundary.empty()) {
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "boundary is not set");
      reply(arg, "HTTP/1.0 400\r\n\r\nboundary is not set");
      return 1;
    }
    const std::string head(arg->in.buf, static_cast<size_t>(arg->in.len));
    const size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
      // The part header goes on in the next piece: wait for it.
      const bool more = static_cast<uint64_t>(arg->in.len) < st->content_len - st->readed_len &&
                        static_cast<size_t>(arg->in.len) < kHeaderMax;
      if (more) return 0;
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "invalid form data:%.256s<<<", head.c_str());
      reply(arg, "HTTP/1.0 400\r\n\r\ninvalid form data");
      return 1;
    }
    ROBOTKIT_LOG(robotkit::LOG_WARN, "boundary:<%.256s>", boundary.c_str());
    st->boundary = "\r\n--" + boundary;
    const std::string name = form_file_name(head.data(), end);
    if (name.empty()) {
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "filename is not set");
      reply(arg, "HTTP/1.0 400\r\n\r\nfilename is not set");
      return 1;
    }
    st->filename = name;
    ROBOTKIT_LOG(robotkit::LOG_WARN, "filename:<%s>", name.c_str());
    const std::string path = std::string(PACK_DIR) + name;
    st->fd = openUpload(path);
    if (st->fd < 0) {
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "open %s err:%s", name.c_str(), std::strerror(errno));
      reply(arg, "HTTP/1.0 500\r\n\r\nserver error");
      return 1;
    }
    st->header_found = true;
    start = end + 4;
  }
  if (write_file_content(arg, st, start)) return 1;
  if (st->readed_len >= st->content_len) {
    ROBOTKIT_LOG(robotkit::LOG_WARN, "process:100%% upload %s finished %d %d", st->filename.c_str(), 1,
                 st->write_finished ? 1 : 0);
    if (!st->write_finished) {
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "invalid form data: no closing delimiter");
      reply(arg, "HTTP/1.0 400\r\n\r\ninvalid form data");
      return 1;
    }
    st->upload_done = true;
    return 0;
  }
  ROBOTKIT_LOG(robotkit::LOG_DEBUG, "len:%llu readed_len:%llu process:%.4f%%",
               static_cast<unsigned long long>(st->content_len), static_cast<unsigned long long>(st->readed_len),
               static_cast<double>(st->readed_len * 100) / static_cast<double>(st->content_len));
  return 0;
}

}  // namespace

void handle_upload(shttpd_arg* arg) {
  if (!arg) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "handle_upload: no request");
    return;
  }
  ROBOTKIT_LOG(robotkit::LOG_DEBUG, "arg:%p len:%d nums:%d", static_cast<void*>(arg), arg->in.len, arg->in.num_bytes);
  int rc = handle_http_head(arg);
  if (rc == 1 && !arg->state) {
    arg->flags |= SHTTPD_END_OF_OUTPUT;
    return;
  }
  bool ok = false;
  if (rc == 0) {
    rc = handle_form_data(arg);
    if (rc == 0) {
      auto* st = static_cast<TransState*>(arg->state);
      if (!st->upload_done) return;  // more pieces to come
      ok = true;
    }
  }
  // The upload ends: slot freed whatever the outcome.
  auto* st = static_cast<TransState*>(arg->state);
  {
    std::lock_guard<std::mutex> lock(s_mtx);
    if (ok) ota_pack_name = st->filename;
    if (s_state == st) s_state = nullptr;
    arg->state = nullptr;
    delete st;
  }
  if (ok) {
    ROBOTKIT_LOG(robotkit::LOG_WARN, "handle upload ok");
    reply(arg, kOk);
  }
  arg->flags |= SHTTPD_END_OF_OUTPUT;
}

void handle_upload_process(shttpd_arg* arg) {
  if (!arg) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "handle_upload_process: no request");
    return;
  }
  std::unique_lock<std::mutex> lock(s_mtx);
  if (s_state) {
    const double pct = s_state->content_len
                           ? static_cast<double>(s_state->readed_len * 100) / static_cast<double>(s_state->content_len)
                           : 0.0;
    lock.unlock();
    const char* label = RobotInfo::getInstance()->lanIndex() == 1 ? "进度" : "progress";
    char body[64];
    std::snprintf(body, sizeof body, "%s:%.2f%%", label, pct);
    reply(arg, std::string(kOk) + body);
    ROBOTKIT_LOG(robotkit::LOG_WARN, "arg:%p handle_upload_process:%.2f%%", static_cast<void*>(arg), pct);
    return;
  }
  lock.unlock();
  reply(arg, kOk);
  static double once_time = -1.0;
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const double now = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  if (once_time < 0 || now - once_time > 10.0 || now - once_time < 0) {
    ROBOTKIT_LOG(robotkit::LOG_DEBUG, "state is null");
    once_time = now;
  }
}

namespace {

void upgradeRequest(shttpd_arg* arg, int cmd) {
  const std::string value = request_value(arg);
  if (value.empty()) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "sid is not set content:%.256s", arg->in.len > 0 ? arg->in.buf : "");
    reply(arg, "HTTP/1.0 400\r\nContent-Type: text/plain\r\n\r\nsid not set");
    return;
  }
  ROBOTKIT_LOG(robotkit::LOG_WARN, "sid:%.64s", value.c_str());
  const long sid = std::strtol(value.c_str(), nullptr, 10);
  if (srv_client) {
    srv_client->upgrade_sid_ = static_cast<int>(sid);
    srv_client->handleUpgrade(cmd, cmd == quor::upgrade::Upgrade::Request::MANUAL ? ota_pack_name : std::string(),
                              3.0);
  }
  reply(arg, kOk);
}

}  // namespace

void handle_upgrade(shttpd_arg* arg) {
  if (!arg) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "handle_upgrade: no request");
    return;
  }
  upgradeRequest(arg, quor::upgrade::Upgrade::Request::MANUAL);
}

void handle_upgrade_roll_back(shttpd_arg* arg) {
  if (!arg) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "handle_upgrade_roll_back: no request");
    return;
  }
  upgradeRequest(arg, quor::upgrade::Upgrade::Request::RECOVE);
}

// ---- password check ------------------------------------------------------

namespace {

struct HeldFailure {
  Clock::time_point until;
};

}  // namespace

void handle_auth(shttpd_arg* arg) {
  if (!arg) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "handle_auth: no request");
    return;
  }
  static const char* const kRefused = "HTTP/1.0 400\r\nContent-Type: text/plain\r\n\r\n";
  const auto now = Clock::now();
  if (arg->state) {
    // A failed check answers a second later, without holding this thread.
    auto* held = static_cast<HeldFailure*>(arg->state);
    if (!(arg->flags & SHTTPD_CONNECTION_ERROR) && now < held->until) return;
    delete held;
    arg->state = nullptr;
    if (!(arg->flags & SHTTPD_CONNECTION_ERROR)) reply(arg, kRefused);
    return;
  }
  if (arg->flags & SHTTPD_CONNECTION_ERROR) return;
  ROBOTKIT_LOG(robotkit::LOG_WARN, "handle_auth");
  const std::string address = shttpd_remote_address(arg);
  if (const long wait = LoginGuard::instance().lockedFor(address, now)) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "login from %s refused unchecked: too many failures", address.c_str());
    reply(arg, "HTTP/1.0 429 Too Many Requests\r\nRetry-After: " + std::to_string(wait) +
                   "\r\nContent-Type: text/plain\r\n\r\ntoo many failed logins");
    return;
  }
  const std::string value = request_value(arg);
  if (value.empty()) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "passwd is not set content:%s", "");
    reply(arg, kRefused);
    return;
  }
  if (PasswordStore::verify(value)) {
    const std::string token = TokenTable::instance().issue();
    if (token.empty()) {
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "no session token could be made");
      reply(arg, "HTTP/1.0 500\r\n\r\nserver error");
      return;
    }
    reply(arg, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nSet-Cookie: dorvex_session=" + token +
                   "; HttpOnly; SameSite=Strict; Path=/\r\nX-Dorvex-Token: " + token + "\r\n\r\n");
    ROBOTKIT_LOG(robotkit::LOG_WARN, "login ok");
    return;
  }
  ROBOTKIT_LOG(robotkit::LOG_ERROR, "invalid password!");
  arg->state = new HeldFailure{now + LoginGuard::instance().fail(address, now)};
}

// ---- endpoint table and server thread -----------------------------------

namespace {

bool authorized(shttpd_arg* arg) {
  if (!authEnforced()) return true;
  const char* cookie = shttpd_get_header(arg, "Cookie");
  const char* authz = shttpd_get_header(arg, "Authorization");
  const std::string token = tokenFromHeaders(cookie ? cookie : "", authz ? authz : "");
  return !token.empty() && TokenTable::instance().check(token);
}

// Guarded endpoints: checked on the first call of a request, and nothing
// runs without a token.
template <void (*Handler)(shttpd_arg*)>
void guarded(shttpd_arg* arg) {
  if (!arg) return Handler(arg);
  if (!arg->state && !(arg->flags & SHTTPD_CONNECTION_ERROR) && !authorized(arg)) {
    ROBOTKIT_LOG(robotkit::LOG_WARN, "unauthorized request refused");
    reply(arg, "HTTP/1.0 401\r\nContent-Type: text/plain\r\n\r\nunauthorized");
    return;
  }
  Handler(arg);
}

struct Endpoint {
  const char* uri;
  shttpd_callback_t handler;
};

const Endpoint kEndpoints[] = {
    {"/upload", guarded<handle_upload>},
    {"/upload_process", handle_upload_process},
    {"/get_local_version", handle_get_local_version},
    {"/upgrade", guarded<handle_upgrade>},
    {"/upgrade_roll_back", guarded<handle_upgrade_roll_back>},
    {"/get_sn", handle_get_sn},
    {"/get_config_ecm", guarded<handle_get_config_ecm>},
    {"/set_sn", guarded<handle_set_sn>},
    {"/set_config_ecm", guarded<handle_set_config_ecm>},
    {"/get_file", guarded<handle_get_file>},
    {"/set_urdf", guarded<handle_set_urdf>},
    {"/set_param", guarded<handle_set_param>},
    {"/get_network_interfaces", handle_get_network_interfaces},
    {"/get_robot_info", handle_get_robot_info},
    {"/export_imptdata", guarded<handle_export_imptdata>},
    {"/import_imptdata", guarded<handle_import_imptdata>},
    {"/enable_camera", guarded<handle_enable_camera>},
    {"/disable_camera", guarded<handle_disable_camera>},
    {"/reboot", guarded<handle_reboot>},
    {"/auth", handle_auth},
    {"/switch_lanuage", guarded<handle_switch_lan>},
};

void serve(std::string dist) {
  ROBOTKIT_LOG(robotkit::LOG_INFO, "http server dist:%s", dist.c_str());
  srv_client = new SrvClient();
  for (const auto& e : kEndpoints) shttpd_register_uri(g_ctx, e.uri, e.handler, nullptr);
  while (!is_stop) shttpd_poll(g_ctx, 1000);
  shttpd_fini(g_ctx);
  g_ctx = nullptr;
  delete srv_client;
  srv_client = nullptr;
  ROBOTKIT_LOG(robotkit::LOG_INFO, "http server exit!!");
}

}  // namespace

bool run(int argc, char** argv) {
  if (g_thread.joinable()) return true;
  g_ctx = shttpd_init(argc, argv);
  if (!g_ctx) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR,
                 "http server: invalid command line (options: -ports <port> -root <dir> -threads 1)");
    return false;
  }
  std::string dist = ".";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "-root") == 0) dist = argv[i + 1];
  g_thread = std::thread(serve, dist);
  return true;
}

void stop() { is_stop = true; }

void join() {
  if (g_thread.joinable()) g_thread.join();
}

}  // namespace http_server
}  // namespace dorvex
