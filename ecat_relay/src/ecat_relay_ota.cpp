// Firmware upgrade: the request services and the transfer step machine that
// the sender thread runs while the node is in boot mode.
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include <std_srvs/SetBool.h>
#include <upgrade/Upgrade.h>

#include "quor/os/quor.h"
#include "robotkit/diagnostics.h"
#include "robotkit/mtrace.h"
#include "ecat_relay/include/ecat_relay_node/ecat_relay.h"

using namespace ecat_relay;
using quor::std_srvs::SetBool;
using quor::upgrade::Upgrade;

std::atomic<uint8_t> atomic_ota_event{0};
std::atomic<uint8_t> atomic_ota_destination{1};
std::atomic<uint8_t> ota_ctrl{1};
uint8_t UdpFileRequestMsg[kBoardFileRequestSize];
uint8_t UdpFileStateRespMsg[kBoardFileStateSize];

namespace {

constexpr int kSlotSize = 128;
char filepath[2048];
std::mutex filepath_mutex;
std::atomic<int32_t> ota_flag[16];
std::atomic<uint8_t> ota_boot_mode{0};  // the module's own boot-mode request

// The upgrade service answers a manual request only when its transfer has
// ended, minutes later. Served on the delivery thread, it would hold back
// every later request until then; here each manual request gets a thread of
// its own, so a second one is answered (refused) at once.
class UpgradeServer : public quor::ServiceServer<Upgrade, void>, public std::enable_shared_from_this<UpgradeServer> {
 public:
  using Handler = std::function<void(const Upgrade::Request&, Upgrade::Response&)>;
  UpgradeServer(const std::string& service, Handler handler)
      : quor::ServiceServer<Upgrade, void>(service, [](const Upgrade::Request&, Upgrade::Response&) {}),
        handler_(std::move(handler)) {}

  void callback(uint8_t* buffer, int length) override {
    if (!getEnabled() || length < quor::CALLER_ID_SIZE) return;
    auto request = std::make_shared<Upgrade::Request>();
    request->caller_id = quor::getCallerId(buffer, length);
    request->deserialize(buffer + quor::CALLER_ID_SIZE, length - quor::CALLER_ID_SIZE);
    // The thread keeps the server alive until it has answered.
    auto serve = [this, self = weak_from_this().lock(), request] {
      auto response = std::make_shared<Upgrade::Response>();
      handler_(*request, *response);
      response->id = request->id;
      publisher.publish(std::shared_ptr<const Upgrade::Response>(std::move(response)));
    };
    if (request->cmd == Upgrade::Request::MANUAL)
      std::thread(serve).detach();
    else
      serve();
  }

 private:
  Handler handler_;
};

std::shared_ptr<UpgradeServer> upgrade_server_;
std::shared_ptr<quor::ServiceServer<SetBool, void>> ecm_ota_srv_;
std::shared_ptr<quor::ServiceServer<SetBool, void>> motor_ota_srv_;

void fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// One upgrade at a time: a handler holds `ota_busy` while it checks, starts
// and waits for its request, and a started pass holds `atomic_ota_event`.
// A request that meets either is refused at once, so two passes never
// interleave their packets on the same motor.
std::atomic<bool> ota_busy{false};
// Set when a request is given up; the sender drops its transfer state before
// it runs the next request.
std::atomic<bool> ota_cancel{false};

bool claimUpgrade(const char* what) {
  bool expected = false;
  if (atomic_ota_event == 0 && ota_busy.compare_exchange_strong(expected, true)) {
    if (atomic_ota_event == 0) return true;
    ota_busy = false;
  }
  std::printf("%s refused: an upgrade is running\r\n", what);
  ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s refused: an upgrade is running", what);
  return false;
}

struct UpgradeClaim {
  ~UpgradeClaim() { ota_busy = false; }
};

// A request that failed leaves boot mode: the sender drops the pass and the
// node brings the link up again, the motors keep the firmware they run.
void giveUp() {
  ota_cancel = true;
  fence();
  atomic_ota_event = 0;
  fence();
  ota_boot_mode = 0;
  fence();
}

std::string slot(int k) {
  std::lock_guard<std::mutex> lock(filepath_mutex);
  return std::string(filepath + kSlotSize * k, strnlen(filepath + kSlotSize * k, kSlotSize));
}
// False (slot unchanged) for a path that does not fit a slot.
bool setSlot(int k, const std::string& path) {
  if (path.size() >= kSlotSize) return false;
  std::lock_guard<std::mutex> lock(filepath_mutex);
  std::memset(filepath + kSlotSize * k, 0, kSlotSize);
  std::memcpy(filepath + kSlotSize * k, path.data(), path.size());
  return true;
}

// A readable, non-empty regular file: an empty image would only fail in the
// middle of a pass, after the motors before it were rewritten.
bool readable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

bool isDir(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

void printLog(int level, const std::string& text) {
  std::printf("%s\n", text.c_str());
  ROBOTKIT_LOG(level, "%s", text.c_str());
}

std::string imageName(int image_slot) {
  if (image_slot == 0) return "ecm.bin";
  char buf[32];
  std::snprintf(buf, sizeof buf, "motor_%02d.bin", image_slot);
  return buf;
}

void request(uint8_t destination, uint8_t event) {
  atomic_ota_destination = destination;
  fence();
  ota_boot_mode = 1;
  fence();
  atomic_ota_event = event;
  fence();
}

struct Reply {
  Upgrade::Response* res;
  bool ok = false;
  void fail(const std::string& msg, const std::string& log) {
    giveUp();
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s", log.c_str());
    res->result = -1;
    res->msg = msg;
    publishTaskState(10, msg);
  }
  void succeed(const std::string& msg, const std::string& log) {
    ROBOTKIT_LOG(robotkit::LOG_INFO, "%s", log.c_str());
    res->result = 0;
    res->msg = msg;
    ok = true;
    publishTaskState(9, msg);
  }
};

std::string motorName(int s) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "motor_%02d", s);
  return buf;
}

// One possible answer of a waiting request: flag `flag` holding `value`
// (1 success, -1 failure) gives the reply text and log line.
struct Outcome {
  int flag;
  int value;
  std::string msg;
  std::string log;
};

// "motor_NN upgrade fail" outcomes for the motor slots first..last.
void motorFailures(std::vector<Outcome>& out, int first, int last, const std::string& log_prefix,
                   const std::string& log_suffix) {
  for (int s = first; s <= last; ++s)
    out.push_back({s, -1, motorName(s) + " upgrade fail", log_prefix + motorName(s) + log_suffix});
}

// Polls the result flags once a second; the first outcome that holds answers,
// none within `seconds` answers with the time-out texts.
void waitOutcomes(Reply& r, int seconds, const std::vector<Outcome>& outcomes, const std::string& timeout_msg,
                  const std::string& timeout_log) {
  for (int i = 0; i < seconds; ++i) {
    for (const auto& o : outcomes) {
      if (ota_flag[o.flag] != o.value) continue;
      if (o.value == 1) r.succeed(o.msg, o.log);
      else r.fail(o.msg, o.log);
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  r.fail(timeout_msg, timeout_log);
}

// After a reply that ends the node: wait for the running pass to finish
// (so no motor is left in the middle of an image), then request the exit.
void endNode() {
  for (int i = 0; i < 600 && atomic_ota_event != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ecExited = true;
}

bool upgradeEcm(Reply& r, const std::string& path) {
  if (!setSlot(0, path) || !readable(path)) {
    printLog(robotkit::LOG_ERROR, "ecm.bin dont exist");
    r.fail("ecm upgrade fail", "ecm upgrade report fail");
    return false;
  }
  request(0, 1);
  waitOutcomes(r, 60,
               {{0, -1, "ecm upgrade fail", "ecm upgrade report fail"},
                {0, 1, "ecm upgrade success", "ecm upgrade report success"}},
               "ecm upgrade timeout", "ecm upgrade report timeout");
  return true;
}

void handleManual_(Reply& r) {
  ROBOTKIT_LOG(robotkit::LOG_INFO, "ota request is empty");
  ROBOTKIT_LOG(robotkit::LOG_WARN, "Start to upgrade");
  std::printf("Start to upgrade\r\n");
  const std::string folder = ecat_relay_ota_folder();
  if (!isDir(folder)) {
    printLog(robotkit::LOG_ERROR, "mcu ota folder dont exist");
    r.fail("mcu upgrade folder dont exist", "mcu ota folder dont exist");
    return;
  }
  printLog(robotkit::LOG_INFO, "mcu ota folder exist");
  // The motor pass starts with the leg motors, whose images are slots 1 to
  // 3: they are checked too, so the pass never meets a missing image.
  for (int k = 1; k <= 3; ++k) {
    const std::string p = folder + "/" + imageName(k);
    if (!setSlot(k, p) || !readable(p)) {
      printLog(robotkit::LOG_ERROR, imageName(k) + " dont exist");
      r.fail("upgrade fail, " + imageName(k) + " dont exist", imageName(k) + " dont exist");
      return;
    }
  }
  const std::string m4 = folder + "/motor_04.bin";
  if (!setSlot(4, m4) || !readable(m4)) {
    printLog(robotkit::LOG_ERROR, "motor_04.bin dont exist");
    r.fail("upgrade fail, motor_04.bin dont exist", "motor_04.bin dont exist");
    return;
  }
  const std::string ecm = folder + "/ecm.bin";
  if (!setSlot(0, ecm) || !readable(ecm)) {
    printLog(robotkit::LOG_ERROR, "ecm.bin dont exist");
    r.fail("upgrade fail, ecm.bin dont exist", "ecm.bin dont exist");
    return;
  }
  // All motors first, then the board (the pass chaining of event 2).
  atomic_ota_destination = 255;
  fence();
  ota_boot_mode = 1;
  fence();
  atomic_ota_event = 2;
  fence();
  std::vector<Outcome> outcomes = {{0, -1, "ecm upgrade fail", "upgrade report fail"},
                                   {0, 1, "ecm upgrade success", "upgrade report success"}};
  motorFailures(outcomes, 1, 8, "upgrade report ", " fail");
  waitOutcomes(r, 300, outcomes, "upgrade timeout", "upgrade report timeout");
}

// Returns whether the node is to be ended.
bool upgradeAllMotor(Reply& r) {
  const std::string folder = ecat_relay_ota_folder();
  if (!isDir(folder)) {
    printLog(robotkit::LOG_ERROR, "mcu ota folder dont exist");
    r.fail("motor upgrade fail", "motor upgrade report fail");
    return false;
  }
  ROBOTKIT_LOG(robotkit::LOG_INFO, "mcu ota folder exist");
  ROBOTKIT_LOG(robotkit::LOG_INFO, "ota request is all motor : %s", (folder + "/").c_str());
  for (int k = 1; k <= 4; ++k) {
    const std::string p = folder + "/" + imageName(k);
    if (!setSlot(k, p) || !readable(p)) {
      printLog(robotkit::LOG_ERROR, imageName(k) + " dont exist");
      r.fail("all motor upgrade fail", "all motor upgrade report fail");
      return true;
    }
  }
  request(255, 1);
  std::vector<Outcome> outcomes;
  motorFailures(outcomes, 1, 7, "all motor upgrade report ", " fail");
  outcomes.push_back({7, 1, "motor_07 upgrade success", "all motor upgrade report success"});
  motorFailures(outcomes, 8, 8, "all motor upgrade report ", " fail");
  waitOutcomes(r, 180, outcomes, "all motor upgrade timeout", "all motor upgrade report timeout");
  return true;
}

void upgradeLegMotor(Reply& r, const std::string& folder) {
  ROBOTKIT_LOG(robotkit::LOG_INFO, "ota request is leg_motor : %s", folder.c_str());
  for (int k = 1; k <= 3; ++k) {
    char pattern[32];
    std::snprintf(pattern, sizeof pattern, "leg_motor_%02d_", k);
    std::string found;
    const bool ok = find_files_with_string(folder, pattern, found) == 0 && setSlot(k, found) && readable(found);
    std::printf("leg_motor filepath %s, bin path %s\r\n", folder.c_str(), found.c_str());
    ROBOTKIT_LOG(robotkit::LOG_INFO, "leg_motor filepath %s, bin path %s", folder.c_str(), found.c_str());
    if (!ok) {
      printLog(robotkit::LOG_ERROR, imageName(k) + " dont exist");
      r.fail("leg motor upgrade fail", "leg motor report upgrade fail");
      return;
    }
  }
  request(1, 1);
  std::vector<Outcome> outcomes;
  motorFailures(outcomes, 1, 1, "leg motor report ", " upgrade fail");
  outcomes.push_back({1, 1, "motor_01 upgrade success", "leg motor report upgrade success"});
  motorFailures(outcomes, 2, 6, "leg motor report ", " upgrade fail");
  waitOutcomes(r, 180, outcomes, "leg motor upgrade timeout", "leg motor upgrade report timeout");
  if (ota_flag[1] == 1) std::printf("leg motor report upgrade success\r\n");
}

void upgradeEndMotor(Reply& r, const std::string& path) {
  std::printf("end motor path : %s\r\n", path.c_str());
  ROBOTKIT_LOG(robotkit::LOG_INFO, "end motor path : %s", path.c_str());
  const int type = ROBOT_TYPE;
  if (path.find("wheel_motor_04_") != std::string::npos) {
    if (type == 9) {
      printLog(robotkit::LOG_ERROR, "upgrade fail, no wheel exist");
      r.fail("end motor upgrade fail", "end motor upgrade report fail");
      return;
    }
  } else if (path.find("sole_motor_04_") != std::string::npos) {
    if (type == 7) {
      printLog(robotkit::LOG_ERROR, "upgrade fail, no sole exist");
      r.fail("end motor upgrade fail", "end motor upgrade report fail");
      return;
    }
  } else {
    r.fail("end motor upgrade fail", "end motor upgrade report fail, invalid bin");
    return;
  }
  if (!readable(path) || !setSlot(4, path)) {
    printLog(robotkit::LOG_ERROR, "motor_04.bin dont exist");
    r.fail("end motor upgrade fail", "end motor upgrade report fail");
    return;
  }
  request(2, 1);
  std::vector<Outcome> outcomes;
  motorFailures(outcomes, 7, 7, "end motor upgrade report ", " fail");
  outcomes.push_back({7, 1, "motor_01 upgrade success", "end motor upgrade report success"});
  motorFailures(outcomes, 8, 8, "end motor upgrade report ", " fail");
  waitOutcomes(r, 120, outcomes, "end motor upgrade timeout", "end motor upgrade report timeout");
}

// Board version, then the motors' in joint order; empty for robot types
// without a joint naming.
std::string versionText() {
  if (motorVersionCount() == 0) return "";
  const uint32_t v = ecat_relay_node_version[0];
  char board_text[32];
  std::snprintf(board_text, sizeof board_text, "%d.%d.%d; ", fwMajor(v), fwMinor(v), fwPatch(v) & 0xFF);
  std::string text = board_text + motorVersionText();
  if (text.size() > 255) text.resize(255);
  return text;
}

void upgradeHandle(const Upgrade::Request& req, Upgrade::Response& res) {
  static const char* s_cmd_name[] = {"", "auto", "manual", "recover", "cancel", "version"};
  ROBOTKIT_LOG(robotkit::LOG_DEBUG, "%s", "upgradeHandle");
  const int cmd = req.cmd;
  if (cmd < 1 || cmd > 5) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "invalid cmd:%d", cmd);
    return;
  }
  std::printf("cmd:%s\n", s_cmd_name[cmd]);
  ROBOTKIT_LOG(robotkit::LOG_INFO, "cmd:%s", s_cmd_name[cmd]);
  if (cmd == Upgrade::Request::VERSION) {
    res.result = 0;
    res.msg = versionText();
    ROBOTKIT_LOG(robotkit::LOG_INFO, "report version : %s", res.msg.c_str());
    return;
  }
  if (cmd != Upgrade::Request::MANUAL) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "invalid cmd:%d", cmd);
    return;
  }
  if (!claimUpgrade("upgrade request")) {
    res.result = -1;
    res.msg = "upgrade busy";
    return;
  }
  UpgradeClaim claim;
  const long time0 = static_cast<long>(std::time(nullptr));
  const std::string& content = req.content;
  Reply r{&res};
  bool end_node = false;
  if (content.empty()) {
    handleManual_(r);
  } else if (content == "ecm") {
    const std::string path = ecat_relay_ota_folder() + "/ecm.bin";
    ROBOTKIT_LOG(robotkit::LOG_INFO, "ota request is ecm : %s", path.c_str());
    upgradeEcm(r, path);
    end_node = true;
  } else if (content == "motor") {
    if (!upgradeAllMotor(r)) return;
    end_node = true;
  } else if (content.find("ecm") != std::string::npos) {
    std::printf("%s\r\n", content.c_str());
    ROBOTKIT_LOG(robotkit::LOG_INFO, "ota request is ecm : %s", content.c_str());
    upgradeEcm(r, content);
    end_node = true;
  } else if (content.find("leg_motor") != std::string::npos) {
    upgradeLegMotor(r, content);
    end_node = true;
  } else if (content.find("wheel_motor") != std::string::npos || content.find("sole_motor") != std::string::npos) {
    ROBOTKIT_LOG(robotkit::LOG_INFO, "ota request is %s : %s",
                 content.find("wheel_motor") != std::string::npos ? "wheel_motor" : "sole_motor", content.c_str());
    upgradeEndMotor(r, content);
    end_node = true;
  } else {
    r.fail("upgrade command invalid", "upgrade command invalid");
  }
  const long time1 = static_cast<long>(std::time(nullptr));
  ROBOTKIT_LOG(robotkit::LOG_INFO, "ota cost time = %ld\r\n", time1 - time0);
  if (end_node) {
    // The reply goes out first; the node ends once the pass is over.
    std::thread(endNode).detach();
  }
}

void ecmHandle(const SetBool::Request& req, SetBool::Response& res) {
  if (!req.data) {
    res.success = true;
    return;
  }
  if (!claimUpgrade("ecm upgrade request")) {
    res.success = false;
    return;
  }
  UpgradeClaim claim;
  const std::string path = ecat_relay_ota_folder() + "/ecm.bin";
  if (!readable(path) || !setSlot(0, path)) {
    printLog(robotkit::LOG_ERROR, "ecm.bin dont exist");
    res.success = false;
    return;
  }
  request(0, 1);
  res.success = true;
}

void motorHandle(const SetBool::Request& req, SetBool::Response& res) {
  if (!req.data) {
    res.success = true;
    return;
  }
  if (!claimUpgrade("motor upgrade request")) {
    res.success = false;
    return;
  }
  UpgradeClaim claim;
  const std::string folder = ecat_relay_ota_folder();
  if (!isDir(folder)) {
    printLog(robotkit::LOG_ERROR, "mcu ota folder dont exist");
    res.success = false;
    return;
  }
  printLog(robotkit::LOG_INFO, "mcu ota folder exist");
  for (int k = 1; k <= 4; ++k) {
    const std::string p = folder + "/" + imageName(k);
    if (!readable(p) || !setSlot(k, p)) {
      printLog(robotkit::LOG_ERROR, imageName(k) + " dont exist");
      res.success = false;
      return;
    }
  }
  request(1, 1);
  res.success = true;
}

// ---- transfer ------------------------------------------------------------------

int32_t block_index = 0;
int32_t block_count = 0;
FILE* image_file = nullptr;
uint8_t motorId = 1;
int32_t motorIdx = 0;
uint32_t total_size = 0;
uint16_t board_times = 0;
int32_t motor_times = 0;
uint8_t UdpFileRespMsg[kPcFileResponseSize];
uint8_t block_buf[kFileBlock];
int32_t block_len = 0;
uint8_t packet[kPcFileDataSize];

void closeImage() {
  if (image_file) std::fclose(image_file);
  image_file = nullptr;
}

[[noreturn]] void sendFatal(const char* log, const char* diag) {
  ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s", log);
  robotkit::Diagnostics::publish("ethercat", 0xE002, 2, diag);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::abort();
}

// Sends with the shared budget of three consecutive failures.
void sendBudget(EthercatTransport* link, uint8_t* pkt, int len, const char* console, const char* log, const char* diag,
                int fail_flag = -1) {
  if (link->write(pkt, len)) {
    send_timesout = 3;
    return;
  }
  std::printf("%s\n", console);
  if (--send_timesout == 0) {
    if (fail_flag >= 0) ecat_relay_ota_set_flag(fail_flag, -1);
    sendFatal(log, diag);
  }
}

// Reads and sends block index + 1 of the open image.
void sendBlock(EthercatTransport* link, bool motor) {
  const int32_t n = block_index + 1;
  std::memset(block_buf, 0, sizeof block_buf);
  const uint32_t size = motor ? total_size : getU32(UdpFileRespMsg + 14);
  int32_t len = kFileBlock;
  if (n == block_count) len = static_cast<int32_t>(size) - kFileBlock * (block_count - 1);
  if (len < 0) len = 0;
  if (image_file) {
    std::fseek(image_file, static_cast<long>(kFileBlock) * (n - 1), SEEK_SET);
    len = static_cast<int32_t>(std::fread(block_buf, 1, static_cast<size_t>(len), image_file));
  }
  block_len = len;
  ecat_relay_ota_makeFileCommand(block_buf, len, static_cast<uint16_t>(n), packet);
  const bool last = n == block_count;
  if (motor && !last) std::printf("send packet%d size%d total size: %d\r\n", n, kFileBlock, static_cast<int>(total_size));
  else {
    if (motor) std::printf("rest_size : %d\r\n", len);
    std::printf("send packet%d size%d\r\n", n, len);
  }
  sendBudget(link, packet, kPcFileDataSize, "send file data fail\r", last ? "send file data fail\r\n" : "send file data fail",
             "send file data fail");
}

// Whether the kept file state acknowledges block index + 1; moves on if so.
bool acknowledged() {
  uint8_t st[kBoardFileStateSize];
  {
    std::lock_guard<std::mutex> lock(g_udp_state_mutex);
    std::memcpy(st, UdpFileStateRespMsg, sizeof st);
  }
  const uint16_t n = getU16(st + 13);
  if (st[15] == 1 && n == block_index + 1) {
    block_index = n;
    return true;
  }
  return false;
}

void clearFileState() {
  std::lock_guard<std::mutex> lock(g_udp_state_mutex);
  std::memset(UdpFileStateRespMsg, 0, sizeof UdpFileStateRespMsg);
}

void sendEndMarker(EthercatTransport* link, bool motor) {
  ecat_relay_ota_makeFileCommand(block_buf, kFileBlock, kFileEndMarker, packet);
  std::printf("send packet%d size%d\r\n", 65535, kFileBlock);
  if (!link->write(packet, kPcFileDataSize) && motor) std::printf("send file data fail\r\n");
}

void boardStep(EthercatTransport* link) {
  switch (ota_ctrl.load()) {
    case 1: {
      std::printf("send boot\r\n");
      uint8_t pkt[kPcBootSize];
      putPcHeader(pkt, kPcBoot);
      if (!link->write(pkt, kPcBootSize)) std::printf("send boot cmd fail\r\n");
      // Wait for the board to boot; an exit request cuts the wait short.
      for (int i = 0; i < 1000 && !ecExited && ota_ctrl == 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      break;
    }
    case 2: {
      uint8_t req[kBoardFileRequestSize];
      {
        std::lock_guard<std::mutex> lock(g_udp_state_mutex);
        std::memcpy(req, UdpFileRequestMsg, sizeof req);
      }
      if (getU16(req) != kBoardFileRequest || getU16(req + 2) != 0) break;
      std::printf("send file response\r\n");
      std::memset(UdpFileRespMsg, 0, sizeof UdpFileRespMsg);
      putPcHeader(UdpFileRespMsg, kPcFileResponse);
      const int32_t size = ecat_relay_ota_getFileSize(0);
      putU32(UdpFileRespMsg + 14, static_cast<uint32_t>(size));
      std::printf("send filesize response = %d\r\n", size);
      if (link->write(UdpFileRespMsg, kPcFileResponseSize)) {
        send_timesout = 3;
        if (++board_times >= 7) {
          board_times = 0;
          ota_ctrl = 3;
        }
      } else {
        std::printf("send file response fail\r\n");
        if (--send_timesout == 0) sendFatal("send file response fail\r\n", "send file response fail");
      }
      break;
    }
    case 3: {
      const std::string path = slot(0);
      std::printf("ecm addr %s\r\n", path.c_str());
      closeImage();
      image_file = std::fopen(path.c_str(), "rb");
      if (!image_file) {
        ROBOTKIT_LOG(robotkit::LOG_ERROR, "Cannot open ecm.bin");
        ecat_relay_ota_set_flag(0, -1);
        break;
      }
      const uint32_t size = getU32(UdpFileRespMsg + 14);
      if (size == 0) {
        std::printf("ecm.bin invalid\r\n");
        ROBOTKIT_LOG(robotkit::LOG_ERROR, "ecm.bin invalid");
        closeImage();
        ecat_relay_ota_set_flag(0, -1);
        break;
      }
      block_count = static_cast<int32_t>((size + 127) / 128);
      block_index = 0;
      std::printf("packcnt = %d, total size = %d\r\n", block_count, static_cast<int>(size));
      ROBOTKIT_LOG(robotkit::LOG_INFO, "packcnt = %d, total size = %d", block_count, static_cast<int>(size));
      ota_ctrl = 4;
      break;
    }
    case 4:
      clearFileState();
      sendBlock(link, false);
      ota_ctrl = 5;
      break;
    case 5:
      if (acknowledged() && block_index >= block_count) ota_ctrl = 6;
      else ota_ctrl = 4;
      break;
    case 6:
      closeImage();
      sendEndMarker(link, false);
      if (++board_times >= 102) {
        board_times = 0;
        ecat_relay_ota_set_flag(0, 1);
        ROBOTKIT_LOG(robotkit::LOG_INFO, "ecm success");
        std::printf("ecm success\r\n");
        atomic_ota_destination = 1;
        fence();
        atomic_ota_event = 0;
        fence();
        block_index = block_count = 0;
        ota_ctrl = 1;
      }
      break;
    default:
      break;
  }
}

void clearRecords() {
  std::lock_guard<std::mutex> lock(g_udp_cmd_mutex);
  std::memset(UdpJointCommandMsg, 0, sizeof UdpJointCommandMsg);
}

void sendJointPacket(EthercatTransport* link, bool budget) {
  uint8_t pkt[kPcJointCmdSize];
  putPcHeader(pkt, kPcJointCmd);
  {
    std::lock_guard<std::mutex> lock(g_udp_cmd_mutex);
    std::memcpy(pkt + kHeaderSize, UdpJointCommandMsg, sizeof UdpJointCommandMsg);
  }
  if (budget) {
    sendBudget(link, pkt, kPcJointCmdSize, "send joint cmd fail\r", "send joint cmd fail\r\n", "send joint cmd fail",
               motorIdx + 1);
  } else if (!link->write(pkt, kPcJointCmdSize)) {
    std::printf("send joint cmd fail\r\n");
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "send joint cmd fail\r\n");
  }
}

void endMotorPass(bool set_end_flags) {
  if (set_end_flags) {
    ecat_relay_ota_set_flag(7, 1);
    ecat_relay_ota_set_flag(8, 1);
  }
  atomic_ota_destination = 0;
  fence();
  motorId = 1;
  total_size = 0;
  block_index = block_count = 0;
  motor_times = 0;
  ota_ctrl = 1;
  closeImage();
  if (atomic_ota_event == 1) {
    atomic_ota_event = 0;
    fence();
  }
}

// The next joint's motor, or the end of the pass after the last one.
void nextMotor() {
  if (motorId < MOTOR_NUM) {
    ++motorId;
    block_index = block_count = 0;
    total_size = 0;
    ota_ctrl = 1;
  } else {
    endMotorPass(true);
  }
}

uint8_t echoOf(int record) {
  UDP_ROBOT_JOINTSTATE st[kRecords];
  snapshotState(st);
  return record >= 0 && record < kRecords ? st[record].param_echo : 0;
}

void motorStep(EthercatTransport* link) {
  const uint8_t dest = atomic_ota_destination;
  switch (ota_ctrl.load()) {
    case 1: {
      if (motorId < 1 || motorId > MOTOR_NUM) {
        endMotorPass(false);
        break;
      }
      motorIdx = MOTOR_ORDER[motorId - 1] - 1;
      const int slot_no = motorIdx + 1;
      const bool skip = (dest == 1 && slot_no >= 7) || (dest == 2 && slot_no <= 6);
      if (skip) {
        if (motorId < 8 && motorId < MOTOR_NUM) {
          ++motorId;
          block_index = block_count = 0;
          total_size = 0;
        } else {
          endMotorPass(false);
        }
        break;
      }
      std::printf("********* filerequest *********\r\n");
      std::printf("motorIdx: %d\r\n", motorIdx);
      clearRecords();
      {
        std::lock_guard<std::mutex> lock(g_udp_cmd_mutex);
        UdpJointCommandMsg[motorIdx].param_id = kParamFwRequest;
      }
      sendJointPacket(link, false);
      std::printf("Sending Driver %d OTA request\r\n", motorId);
      ROBOTKIT_LOG(robotkit::LOG_INFO, "Sending Driver %d OTA request", motorId);
      for (int i = 0; i < 100 && !ecExited; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ota_ctrl = 2;
      break;
    }
    case 2:
      ota_ctrl = echoOf(motorIdx) == kParamFwRequest ? 3 : 1;
      break;
    case 3: {
      std::printf("***********case 3*************\r\n");
      clearRecords();
      const int32_t size = ecat_relay_ota_getFileSize(motorIdx + 1);
      if (size <= 0 || size > 0xFFFF) {
        // Does not fit the 16-bit size of the motor's file request: this
        // motor fails, the pass goes on with the next one.
        ROBOTKIT_LOG(robotkit::LOG_ERROR, "motor image unusable: %d bytes", size);
        ecat_relay_ota_set_flag(motorIdx + 1, -1);
        nextMotor();
        break;
      }
      total_size = static_cast<uint16_t>(size);
      {
        std::lock_guard<std::mutex> lock(g_udp_cmd_mutex);
        UdpJointCommandMsg[motorIdx].param_id = kParamFwSize;
        UdpJointCommandMsg[motorIdx].param_value = static_cast<uint16_t>(total_size);
      }
      block_count = static_cast<int32_t>((total_size + 127) / 128);
      block_index = 0;
      std::printf("packcnt = %d, total size = %ld\r\n", block_count, static_cast<long>(total_size));
      std::printf("Sending firmware size \r\n");
      sendJointPacket(link, true);
      ota_ctrl = 4;
      break;
    }
    case 4:
      ota_ctrl = echoOf(motorIdx) == kParamFwSize ? 5 : 3;
      break;
    case 5: {
      std::printf("*********** case 5 *********\r\n");
      std::printf("motorId = %d motorIdx = %d\r\n", motorId, motorIdx);
      const int slot_no = motorIdx + 1;
      const int type = ROBOT_TYPE;
      if ((slot_no == 7 || slot_no == 8) && type != 7 && type != 9) {
        endMotorPass(true);
        break;
      }
      int image_slot = -1;
      if (slot_no == 1 || slot_no == 4) image_slot = 1;
      else if (slot_no == 2 || slot_no == 5) image_slot = 2;
      else if (slot_no == 3 || slot_no == 6) image_slot = 3;
      else if (slot_no == 7 || slot_no == 8) image_slot = 4;
      closeImage();
      if (image_slot > 0) image_file = std::fopen(slot(image_slot).c_str(), "rb");
      if (!image_file) {
        // Nothing of the image has been sent yet: this request fails and the
        // motor keeps its firmware; the node itself goes on.
        const std::string text = image_slot > 0 ? "Cannot open " + imageName(image_slot) : "Cannot open motor.bin";
        std::printf("%s\n", text.c_str());
        ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s", text.c_str());
        ecat_relay_ota_set_flag(motorIdx + 1, -1);
        robotkit::Diagnostics::publish("ethercat", 0xE002, 1, text);
        endMotorPass(false);
        atomic_ota_event = 0;
        fence();
        break;
      }
      ota_ctrl = 6;
      break;
    }
    case 6:
      clearFileState();
      sendBlock(link, true);
      ota_ctrl = 7;
      break;
    case 7:
      if (acknowledged() && block_index >= block_count) {
        closeImage();
        ota_ctrl = 8;
      } else {
        ota_ctrl = 6;
      }
      break;
    case 8:
      if (motor_times < 500) {
        ++motor_times;
        sendEndMarker(link, true);
        break;
      }
      motor_times = 0;
      ecat_relay_ota_set_flag(motorIdx + 1, 1);
      std::printf("motor %d success\r\n", motorId);
      ROBOTKIT_LOG(robotkit::LOG_INFO, "motor %d success", motorId);
      nextMotor();
      break;
    default:
      break;
  }
}

}  // namespace

std::string ecat_relay_ota_folder() { return quor::path::etc() + "/mcu"; }

void ecat_relay_ota_init() {
  for (auto& f : ota_flag) f = 0;
  upgrade_server_ = std::make_shared<UpgradeServer>("/srv/upgrade/fw", upgradeHandle);
  ecm_ota_srv_ = std::make_shared<quor::ServiceServer<SetBool, void>>("/srv/upgrade/ecm", ecmHandle);
  motor_ota_srv_ = std::make_shared<quor::ServiceServer<SetBool, void>>("/srv/upgrade/motor", motorHandle);
  quor::nh()->advertiseService(*upgrade_server_);
  quor::nh()->advertiseService(*ecm_ota_srv_);
  quor::nh()->advertiseService(*motor_ota_srv_);
}

uint8_t ecat_relay_ota_status() { return ota_boot_mode; }

int32_t ecat_relay_ota_get_flag(int index) { return index >= 0 && index <= 15 ? ota_flag[index].load() : -1; }

void ecat_relay_ota_set_flag(int index, int32_t value) {
  if (index >= 0 && index <= 15) ota_flag[index] = value;
}

int32_t ecat_relay_ota_getFileSize(int selector) {
  int image_slot;
  if (selector == 0) image_slot = 0;
  else if (selector == 1 || selector == 4) image_slot = 1;
  else if (selector == 2 || selector == 5) image_slot = 2;
  else if (selector == 3 || selector == 6) image_slot = 3;
  else if (selector == 7 || selector == 8) image_slot = 4;
  else return 0;
  FILE* f = std::fopen(slot(image_slot).c_str(), "rb");
  const std::string name = imageName(image_slot);
  if (!f) {
    printLog(robotkit::LOG_ERROR, "Cannot open " + name);
    return 0;
  }
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fclose(f);
  if (size <= 0) {
    printLog(robotkit::LOG_ERROR, "Cannot size " + name);
    return 0;
  }
  return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
}

int ecat_relay_ota_makeFileCommand(const uint8_t* data, int len, uint16_t number, uint8_t* pkt) {
  makeFileData(pkt, data, len, number);
  return 0;
}

int find_files_with_string(const std::string& folder, const std::string& pattern, std::string& result) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    std::perror("opendir");
    return -1;
  }
  int rc = -1;
  while (dirent* e = readdir(dir)) {
    if (std::strstr(e->d_name, pattern.c_str())) {
      result = folder + "/" + e->d_name;
      rc = 0;
    }
  }
  closedir(dir);
  return rc;
}

void ecat_relay_ota_step(EthercatTransport* link) {
  if (ota_cancel.exchange(false)) {
    // A given-up request leaves nothing behind for the next one.
    closeImage();
    motorId = 1;
    motorIdx = 0;
    total_size = 0;
    block_index = block_count = 0;
    board_times = 0;
    motor_times = 0;
    ota_ctrl = 1;
    clearRecords();
    if (atomic_ota_event == 0) return;
  }
  if (atomic_ota_destination == 0) boardStep(link);
  else motorStep(link);
}
