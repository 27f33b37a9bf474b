// Robot information in a test node, with the command stand-ins and
// diagnostics published by this process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <thread>

#include <diagnostic_msgs/DiagnosticValue.h>

#include "dorvex/robot_info.h"
#include "dorvex/testing/harness.h"
#include "quor/os/quor.h"
#include "quor/testing/collector.h"
#include "robotkit/diagnostics.h"
#include "robotkit/imptdata.h"
#include "quor/testing/proc.h"

using namespace dorvex_test;
using json = nlohmann::ordered_json;

namespace {

std::vector<std::string> keysOf(const json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

json info() { return json::parse(dorvex::RobotInfo::getInstance()->toJsonString(false)); }

bool waitFor(const std::function<bool()>& pred, double timeout_s) {
  return quortest::waitUntil(pred, timeout_s, std::chrono::milliseconds(20));
}

std::string lastDiag(quortest::Collector<quor::diagnostic_msgs::DiagnosticValue>& c, const std::string& name) {
  std::string msg = "<none>";
  for (const auto& m : c.take())
    if (m.name == name) msg = m.message;
  return msg;
}

}  // namespace

TEST(RobotInfo, TableDiagnosticsAndCameraChecks) {
  DORVEX_SKIP_UNLESS_ISOLATED();
  Env env;
  writeFile(env.cmds_dir + "/get_mac_addr.out", "aa:bb:cc:dd:ee:ff\n");
  writeFile(env.cmds_dir + "/enable_camera_srv.is_running.rc", "1\n");
  writeFile(env.cmds_dir + "/enable_camera_srv.find_camera.rc", "0\n");
  // A top that prints the idle value without a blank after the comma.
  const std::string fake_bin = env.scratch + "/bin";
  ::mkdir(fake_bin.c_str(), 0755);
  writeFile(fake_bin + "/top",
            "#!/bin/sh\necho 'top - 10:00:00 up 1 day'\n"
            "echo '%Cpu(s):  1.5 us,  0.5 sy,  0.0 ni,' \"$(cat " + env.scratch + "/idle)\" 'id,  0.0 wa'\n");
  ::chmod((fake_bin + "/top").c_str(), 0755);
  writeFile(env.scratch + "/idle", "97.5");
  ::setenv("PATH", (fake_bin + ":" + std::getenv("PATH")).c_str(), 1);
  ASSERT_TRUE(robotkit::ImptData::setSN("PF_KEST1A_0007"));
  ASSERT_TRUE(quor::init("dorvex_info_test", {}, 0, "127.0.0.1", true));
  quortest::Collector<quor::diagnostic_msgs::DiagnosticValue> diags("/diagnostics_value");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  dorvex::RobotInfo* ri = dorvex::RobotInfo::getInstance();
  EXPECT_TRUE(waitFor([&] { return lastDiag(diags, "lan_index") == "1"; }, 3));
  // Within the 3 s window: the newest value per name counts.
  robotkit::Diagnostics::publish("imu", 0, 0, "fine");
  robotkit::Diagnostics::publish("imu", 5, 2, "gyro fault");
  robotkit::Diagnostics::publish("ecm_version", 0, 0, "ecm-2.1");
  robotkit::Diagnostics::publish("ethercat", 1, 1, "slow");
  robotkit::Diagnostics::publish("motor_version", 0, 2, "unreadable");
  robotkit::Diagnostics::publish("battery", 0, 0, "80");
  // Each name has a publisher of its own: no order between names.
  ASSERT_TRUE(waitFor(
      [&] {
        const json i = info();
        return i.value("imu", "") == "ERROR(gyro fault)" && i.value("motor_version", "") == "ERROR(unreadable)" &&
               i.value("ecm_version", "") == "ecm-2.1";
      },
      6))
      << info().dump();
  // The first status cycle (device commands, then the camera check) may
  // still be running on a busy machine.
  ASSERT_TRUE(waitFor([&] { return info().value("camera", "") != "Unknow"; }, 10)) << info().dump();
  const std::string text = ri->toJsonString(false);
  const json j = json::parse(text);
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"cpu_temp", "cpu_usage", "mem_usage", "camera", "camera_service",
                                                 "ecm_version", "ethercat", "imu", "lan_index", "mac", "motor_version",
                                                 "pms_version", "sn", "software_version"}));
  EXPECT_EQ(j["ecm_version"], "ecm-2.1");
  EXPECT_EQ(j["ethercat"], "Unknow") << "WARN changes nothing";
  EXPECT_EQ(j["motor_version"], "ERROR(unreadable)");
  EXPECT_EQ(j["pms_version"], "Unknow");
  EXPECT_EQ(j.count("battery"), 0u);
  EXPECT_EQ(j["lan_index"], "1");
  EXPECT_EQ(j["mac"], "aa:bb:cc:dd:ee:ff\n");
  EXPECT_EQ(j["sn"], "PF_KEST1A_0007");
  EXPECT_EQ(j["software_version"], "robot-kest1-r-3.0.18.20250418210114");
  EXPECT_EQ(j["camera"], "Found");
  EXPECT_EQ(j["camera_service"], "Disabled");
  // Device figures: the stand-in sensors, the fake top, the real free.
  EXPECT_EQ(j["cpu_temp"], "Core 0:        +45.0\xc2\xb0" "C  \nCore 1:        +47.0\xc2\xb0" "C  \n");
  EXPECT_NE(text.find("+45.0\\u00b0C"), std::string::npos) << "the degree sign as a \\u escape";
  EXPECT_EQ(j["cpu_usage"], "2.5%\n");
  const std::string mem = j["mem_usage"];
  EXPECT_TRUE(mem.size() >= 4 && mem.back() == '%' && mem[mem.size() - 3] == '.') << mem;
  EXPECT_EQ(text.find("\": "), std::string::npos) << "compact text";
  EXPECT_EQ(text.find("\", \""), std::string::npos) << "compact text";
  EXPECT_EQ(text.find('\n'), std::string::npos) << "newlines escaped";

  // "ni,100.0 id,": the idle value printed without a blank.
  writeFile(env.scratch + "/idle", "100.0");
  writeFile(fake_bin + "/top",
            "#!/bin/sh\necho '%Cpu(s):  0.0 us,  0.0 sy,  0.0 ni,100.0 id,  0.0 wa'\n");
  ri->getDeviceStatus();
  EXPECT_EQ(info()["cpu_usage"], "0%\n");

  // Rows after the window arrive directly.
  struct Row {
    const char* name;
    int level;
    const char* message;
    const char* want;
  };
  const Row rows[] = {
      {"imu", 0, "ok now", "OK"},          {"imu", 1, "warn", "OK"},
      {"imu", 2, "again", "ERROR(again)"}, {"ethercat", 0, "x", "OK"},
      {"camera", 2, "no frames", "ERROR(no frames)"}, {"pms_version", 0, "pms-9", "pms-9"},
      {"pms_version", 1, "later", "pms-9"},
  };
  for (const auto& r : rows) {
    robotkit::Diagnostics::publish(r.name, 0, r.level, r.message);
    EXPECT_TRUE(waitFor([&] { return info().value(r.name, "") == r.want; }, 3))
        << r.name << " level " << r.level << ": " << info().value(r.name, "");
  }
  EXPECT_EQ(ri->entry("pms_version"), "pms-9");

  // Camera checks through the stand-in.
  struct Cam {
    const char* running_rc;
    const char* found_rc;
    const char* camera;
    const char* service;
  };
  const Cam cams[] = {{"0", "1", "Running", "Enabled"}, {"1", "1", "Not found", "Enabled"}, {"1", "0", "Found", "Enabled"}};
  for (const auto& c : cams) {
    writeFile(env.cmds_dir + "/enable_camera_srv.is_running.rc", std::string(c.running_rc) + "\n");
    writeFile(env.cmds_dir + "/enable_camera_srv.find_camera.rc", std::string(c.found_rc) + "\n");
    ri->checkCameraSrvStatus();
    ri->toJsonString(true);
    const json k = info();
    EXPECT_EQ(k["camera"], c.camera);
    EXPECT_EQ(k["camera_service"], c.service);
  }
  EXPECT_NE(readFile(env.cmds_log).find("enable_camera_srv is_running"), std::string::npos);

  // The language index: entry as posted, diagnostic as the number read.
  struct Lan {
    const char* text;
    int index;
    const char* diag;
  };
  const Lan lans[] = {{"2", 2, "2"}, {"abc", 0, "0"}, {"7x", 7, "7"}, {"99999999999", 2147483647, "2147483647"},
                      {"-99999999999", -2147483647 - 1, "-2147483648"}};
  for (const auto& l : lans) {
    diags.clear();
    ri->setLanIndex(l.text);
    EXPECT_EQ(ri->lanIndex(), l.index);
    EXPECT_TRUE(waitFor([&] { return lastDiag(diags, "lan_index") == l.diag; }, 3)) << l.text;
    ri->toJsonString(true);
    EXPECT_EQ(info()["lan_index"], l.text);
  }
}
