// Drive parameter channel: polls each motor for its software version, MOS
// temperature and RS485 counters, one request at a time.
#include <cstdio>
#include <string>

#include <std_srvs/SetBool.h>

#include "quor/os/quor.h"
#include "robotkit/diagnostics.h"
#include "robotkit/mtrace.h"
#include "ecat_relay/include/ecat_relay_node/ecat_relay.h"

using quor::std_srvs::SetBool;

std::atomic<bool> print_parms_switch{false};
uint16_t rs485Statistics[64][4];

namespace {

uint8_t additional_cmd_bck[64];
bool isReport = false;
std::shared_ptr<quor::ServiceServer<SetBool, void>> print_parms_srv_;

void printParmsHandle(const SetBool::Request& req, SetBool::Response& res) {
  print_parms_switch = req.data;
  res.success = true;
}

void tryVersionReport() {
  const int count = motorVersionCount();
  if (count == 0) return;
  for (int e = 1; e <= count; ++e)
    if (ecat_relay_node_version[e] == 0) return;
  robotkit::Diagnostics::publish("motor_version", 0, 0, motorVersionText());
  isReport = true;
}

}  // namespace

int motorVersionCount() {
  const int type = ROBOT_TYPE;
  if (type == 6 || type == 8) return 6;
  if (type == 7 || type == 9) return 8;
  return 0;
}

std::string motorVersionText() {
  static const char* pf[] = {"Left ABAD", "Left HIP", "Left KNEE", "Right ABAD", "Right HIP", "Right KNEE"};
  static const char* wf[] = {"Left ABAD", "Left HIP", "Left KNEE", "Left WHEEL",
                             "Right ABAD", "Right HIP", "Right KNEE", "Right WHEEL"};
  static const char* sf[] = {"Left ABAD", "Left HIP", "Left KNEE", "Left ANKLE",
                             "Right ABAD", "Right HIP", "Right KNEE", "Right ANKLE"};
  const int type = ROBOT_TYPE;
  const char** names = type == 7 ? wf : type == 9 ? sf : pf;
  std::string text;
  for (int e = 1; e <= motorVersionCount(); ++e) {
    const uint32_t v = ecat_relay_node_version[e];
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%s:%d.%d.%d;", e > 1 ? " " : "", names[e - 1], ecat_relay::mvMajor(v),
                  ecat_relay::mvMinor(v), ecat_relay::mvPatch(v));
    text += buf;
  }
  return text;
}

void EcZelkPdParmsInit() {
  print_parms_srv_ = std::make_shared<quor::ServiceServer<SetBool, void>>("/srv/ethercat/parms", printParmsHandle);
  quor::nh()->advertiseService(*print_parms_srv_);
}

void EcZelkPdParmsSequence(uint8_t* request, const uint8_t* echo, int slot, int motor) {
  if (slot < 0 || slot >= 64 || motor < 0 || motor >= 64) return;
  const uint8_t c = *request;
  const uint8_t e = *echo;
  if (c != 0) {
    if (e != c || e == 0) return;
    const uint16_t v = ecat_relay::getU16(echo + 1);
    if (c == ecat_relay::kParamVersion) {
      rs485Statistics[motor][2] = v;
      if (motor + 1 < 10) ecat_relay_node_version[motor + 1] = v;
      if (!isReport) tryVersionReport();
    } else if (c == ecat_relay::kParamMosTemp) {
      rs485Statistics[motor][3] = v;
    } else if (c == ecat_relay::kParamRs485Missing) {
      rs485Statistics[motor][0] = v;
    } else if (c == ecat_relay::kParamRs485Error) {
      rs485Statistics[motor][1] = v;
    } else if (c >= 0x02 && c <= 0x42 && c != ecat_relay::kParamProductCode) {
      // answered, nothing kept (the product-code query belongs to the bring-up)
    } else {
      return;  // another module's request
    }
    request[0] = 0;
    ecat_relay::putU16(request + 1, 0);
    return;
  }
  if (e != 0) return;
  const uint8_t h = additional_cmd_bck[slot];
  uint8_t next;
  if (h == 0 || h >= 0x81) next = 0x01;
  else if (h == 0x01) next = 0x02;
  else if (h <= 0x42) next = 0x43;
  else if (h <= 0x7F) next = 0x80;
  else next = 0x81;
  request[0] = next;
  ecat_relay::putU16(request + 1, 0);
  additional_cmd_bck[slot] = next;
}

void EcZelkPdParmsClearCommand(uint8_t* request, const uint8_t* /*echo*/) {
  request[0] = 0;
  ecat_relay::putU16(request + 1, 0);
}

void EcZelkPdParmsShowAll(int count, bool force) {
  if (!force && !print_parms_switch) return;
  const std::string rule(76, '=');
  auto line = [](const std::string& s, const char* end) {
    std::printf("%s%s", s.c_str(), end);
    std::string log = s;
    while (!log.empty() && (log.back() == '\n' || log.back() == '\r')) log.pop_back();
    ROBOTKIT_LOG(robotkit::LOG_INFO, "%s", log.c_str());
  };
  line(rule, "\r\n");
  static const struct { int id; const char* name; int index; } rows[] = {
      {0x80, "RS485 channel missing", 0},
      {0x81, "RS485 channel error cnt", 1},
      {0x01, "Motor software version", 2},
      {0x43, "Motor mos temperature", 3}};
  char buf[128];
  for (int m = 0; m < count && m < 64; ++m) {
    std::snprintf(buf, sizeof buf, "Motor%d\r\n", m + 1);
    line(buf, "");
    for (const auto& r : rows) {
      std::snprintf(buf, sizeof buf, " [%2x] '%-45s': %d\r\n", r.id, r.name, static_cast<unsigned>(rs485Statistics[m][r.index]));
      line(buf, "");
    }
  }
  line(rule, "\r\n\n");
}
