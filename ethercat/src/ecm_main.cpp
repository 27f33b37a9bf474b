// Entry of the EtherCAT master process: middleware side, single-instance
// guard, command line, bus configuration, start-up state machine, exit.
#include "ethercat/src/ecm_main.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <ethercat/Trigger.h>

#include "ethercat/Elmo/elmo_mc.h"
#include "ethercat/Zelk/zelk_async.h"
#include "ethercat/Zelk/zelk_mc.h"
#include "ethercat/src/ecm_driver.h"
#include "ethercat/src/ecm_motion.h"
#include "ethercat/src/ecm_quor.h"
#include "quor/os/program_options.h"
#include "quor/os/quor.h"
#include "robotkit/diagnostics.h"
#include "robotkit/mtrace.h"
#include "robotkit/run_record.h"

namespace {

struct EcControlRec {
  volatile uint8_t running;
  volatile uint8_t powerOnStarted;
  int state;
  volatile int manufacturer;
  uint8_t enSlaveStatic;
  uint8_t autoPowerOn;
  uint8_t errorExitSwitch;
  uint8_t pdoBypass;
  volatile uint8_t poweredOn;
};

struct Manufactor {
  int id;
  char name[64];
};

ecat_driver_obj EcDrvobj;
ec_motion EcMotion;
EcControlRec EcControl;
Manufactor ManufactorObj[4];
int powerOnTimeout = 0;
int recordOut = ZELK_OUT_SIZE, recordIn = ZELK_IN_SIZE;
std::shared_ptr<quor::ServiceServer<quor::ethercat::Trigger, void>> ethercat_debug_srv_, clear_multiturn_srv_;
pthread_t asyncThread = 0;

const char* const kCiaName = "? M:0000009a I:00030924";

void say(int level, const char* text) { ecmSay(level, "%s", text); }

// Mapped bytes per slave and the slot table must fit the family's records.
int slotCheck(ecat_driver_obj* d) {
  for (int s = 1; s <= ec_slavecount; ++s) {
    if (int(ec_slave[s].Obytes) < recordOut * d->syncUnit || int(ec_slave[s].Ibytes) < recordIn * d->syncUnit) {
      ecmSay(robotkit::LOG_ERROR, "Slave %d maps %u/%u bytes, %d motors need %d/%d", s, unsigned(ec_slave[s].Obytes),
             unsigned(ec_slave[s].Ibytes), d->syncUnit, recordOut * d->syncUnit, recordIn * d->syncUnit);
      return ECM_NOT_SAFEOP;
    }
  }
  return ecmCheckSlots(d->slaveCount * d->syncUnit);
}

uint16_t asyncPass = 0;

void EcMainAsyncProcess(int family) {
  if (family != 0) return;
  const int drives = EcDrvobj.slaveCount * EcDrvobj.syncUnit;
  if (asyncPass % 2506 == 0) {
    for (int i = 0; i < MOTOR_NUM && !clear_encoder_switch; ++i) {
      const int d = MOTOR_ORDER[size_t(i)];
      if (d >= 1 && d <= drives) ZelKAsyncAdditionDataProtocol(uint8_t(i), uint8_t(d - 1));
    }
  }
  if (EcControl.enSlaveStatic) {
    ++asyncPass;
    if (asyncPass % 10000 == 0) {
      uint8_t buf[20];
      for (int s = 0; s < EcDrvobj.slaveCount; ++s) ZelKAsyncIDNHandler(0, 1, 1, uint8_t(s), buf, 20, 0x87);
    }
  }
}

void* EcMainAsyncTask(void*) {
  if (ecExited) return nullptr;
  while (EcControl.running && EcControl.poweredOn) {
    EcMainAsyncProcess(EcControl.manufacturer);
    osal_usleep(5000);
    if (ecExited) break;
  }
  return nullptr;
}

void startAsync() { osal_thread_create(&asyncThread, 256 * 1024, reinterpret_cast<void*>(&EcMainAsyncTask), nullptr); }

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> w;
  std::istringstream in(s);
  std::string x;
  while (in >> x) w.push_back(x);
  return w;
}

bool parseInt(const std::string& s, long* v) {
  char* end = nullptr;
  errno = 0;
  *v = strtol(s.c_str(), &end, 10);
  return end != s.c_str() && errno == 0;
}

// Motor word -> drive; false (and the message) when out of range.
bool motorDrive(const std::string& word, int* motor, int* drive, bool log) {
  long m = 0;
  parseInt(word, &m);
  *motor = int(m);
  if (m < 1 || m > MOTOR_NUM) {
    printf("Invalid motorIdx %d, start from 1.\r\n", int(m));
    if (log) robotkit::mtrace(robotkit::LOG_ERROR, __FILE__, __LINE__, "ecm", "Invalid motorIdx %d, start from 1.", int(m));
    return false;
  }
  *drive = MOTOR_ORDER[size_t(m - 1)];
  if (*drive < 1 || *drive > EcDrvobj.slaveCount * EcDrvobj.syncUnit) {
    printf("motor%d slave%d overseed\r\n", *motor, *drive);
    if (log) robotkit::mtrace(robotkit::LOG_ERROR, __FILE__, __LINE__, "ecm", "motor%d slave%d overseed", *motor, *drive);
    return false;
  }
  return true;
}

}  // namespace

void ecmDebugCommand(const std::string& cmd) {
  printf("size = %d, data = %s\r\n", int(cmd.size()), cmd.c_str());
  const std::vector<std::string> w = words(cmd);
  if (!w.empty()) printf("%s, %d\r\n", w[0].c_str(), int(w[0].size()));
  struct R { unsigned obj; int field, width; char shown; };  // shown: u, h, s
  static const R reads[] = {{0x3113, 9, 2, 'u'},  {0x3114, 10, 2, 'u'}, {0x603F, 2, 2, 'h'}, {0x6040, 1, 2, 'h'},
                            {0x6041, 0, 2, 'h'},  {0x6060, 13, 1, 'd'}, {0x6064, 6, 4, 's'}, {0x606C, 7, 2, 's'},
                            {0x6071, 5, 2, 's'},  {0x6073, 11, 2, 'u'}, {0x6078, 8, 2, 's'}, {0x607A, 3, 4, 's'},
                            {0x60FF, 4, 2, 's'}};
  static const R writes[] = {{0x3113, 9, 2, 0},  {0x3114, 10, 2, 0}, {0x6040, 1, 2, 0}, {0x6060, 12, 1, 0},
                             {0x6071, 5, 2, 0},  {0x6073, 11, 2, 0}, {0x607A, 3, 4, 0}, {0x60FF, 4, 2, 0}};
  if (EcControl.manufacturer == 0 && w.size() >= 4 && w[0] == "-p" && w[1] == "-r") {
    printf("pdo read\r\n");
    int motor, drive;
    if (motorDrive(w[2], &motor, &drive, true)) {
      unsigned obj = 0;
      if (sscanf(w[3].c_str(), "0x%x", &obj) == 1) {
        for (const R& r : reads) {
          if (r.obj != obj) continue;
          uint8_t b[4] = {};
          ZelkMcPdoBypassRead(0, uint8_t(drive), b, uint16_t(r.width), uint16_t(r.field));
          long v = 0;
          if (r.width == 1) v = b[0];
          else if (r.width == 2) v = (r.shown == 's') ? long(int16_t(b[0] | (b[1] << 8))) : long(b[0] | (b[1] << 8));
          else v = long(int32_t(uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24)));
          char line[160];
          if (r.shown == 'h') snprintf(line, sizeof line, "pdo read motor%d 0x%x data = 0x%lx", motor, obj, v);
          else snprintf(line, sizeof line, "pdo read motor%d 0x%x data = %ld", motor, obj, v);
          printf("%s\r\n", line);
          robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, "ecm", "%s", line);
        }
      }
    }
  } else if (EcControl.manufacturer == 0 && w.size() >= 5 && w[0] == "-p" && w[1] == "-w") {
    if (!EcControl.pdoBypass) {
      printf("Not in pdo bypass mode, write command not available\r\n");
    } else {
      int motor, drive;
      unsigned obj = 0;
      long value = 0;
      if (motorDrive(w[2], &motor, &drive, false) && sscanf(w[3].c_str(), "0x%x", &obj) == 1 && parseInt(w[4], &value)) {
        for (const R& r : writes) {
          if (r.obj != obj) continue;
          uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
          ZelkMcPdoBypassWrite(0, uint8_t(drive), b, uint16_t(r.width), uint16_t(r.field));
          if (obj == 0x6040)
            printf("pdo write motor%d-slave%d 0x%x data = 0x%lx\r\n", motor, drive, obj, value);
          else
            printf("pdo write motor%d 0x%x data = %ld\r\n", motor, obj, value);
        }
      }
    }
  } else if (EcControl.manufacturer == 1 && w.size() >= 4 && w[0] == "-s" && w[1] == "-r") {
    int motor, drive;
    if (motorDrive(w[2], &motor, &drive, false)) {
      unsigned idx = 0;
      int sub = 0;
      long len = 0;
      if (w.size() < 5) {
        printf("length missing\r\n");
      } else if (sscanf(w[3].c_str(), "0x%x:%d", &idx, &sub) == 2 && parseInt(w[4], &len)) {
        if (len < 1 || len > 4) {
          printf("sdo read length %ld refused, 1 to 4 bytes\r\n", len);
        } else {
          uint8_t b[4] = {};
          int size = int(len);
          const int ret = ec_SDOread(uint16(drive), uint16(idx), uint8(sub), FALSE, &size, b, 10000);
          const int32_t v = int32_t(uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24));
          printf("sdo read motor%d 0x%x:%d len = %d data = %d, ret = %d\r\n", motor, idx, sub, size, v, ret);
        }
      }
    }
  }
  fflush(stdout);
}

bool ecmClearEncoder(const std::string& cmd) {
  const long motor = strtol(cmd.c_str(), nullptr, 10);
  printf("str = %s, size = %d\r\n", cmd.c_str(), int(cmd.size()));
  if (motor < 1 || motor > MOTOR_NUM) {
    printf("Invalid motor id = %ld\r\n", motor);
    robotkit::mtrace(robotkit::LOG_ERROR, __FILE__, __LINE__, "ecm", "Invalid motor id = %ld", motor);
    fflush(stdout);
    return false;
  }
  const int drive = MOTOR_ORDER[size_t(motor - 1)];
  if (drive < 1 || drive > EcDrvobj.slaveCount * EcDrvobj.syncUnit || MOTOR_ENABLE[size_t(motor - 1)] != 1 ||
      EcControl.manufacturer != 0)
    return false;
  clear_encoder_switch = 1;
  ZelKMcMotionClearMultiTurnEncorder(drive - 1, int(motor - 1));
  for (int i = 0; i < 5; ++i) {
    if (ZelKMcMotionCheckMultiTurnEncorder(drive - 1, int(motor - 1))) {
      printf("motor %ld clear multiturn success\r\n", motor);
      robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, "ecm", "Motor %ld clear multiturn success", motor);
      break;
    }
    sleep(1);
  }
  ZelKMcMotionReleaseMultiTurnEncorder(drive - 1);
  clear_encoder_switch = 0;
  fflush(stdout);
  return true;
}

int ecmMain(int argc, char** argv) {
  // Single instance: the lock is taken before the middleware side starts, so
  // a second instance never joins the graph.
  {
    const char* env = getenv("QUOR_RUNTIME_DIR");
    const std::string dir = env && *env ? env : "/tmp/quor-" + std::to_string(geteuid());
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string lockPath = dir + "/zelk_ecm.lock";
    const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      fprintf(stderr, "Failed to run command\n");
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      fprintf(stderr, "The program is already running in the background\n");
      robotkit::mtrace(robotkit::LOG_ERROR, __FILE__, __LINE__, "ecm", "The program is already running in the background");
      return 1;
    } else {
      printf("The program is not running in the background, now starting...\n");
    }
  }
  EC_QUOR_SUBPUB_RTN rtn{};
  quorSubPubBegin(&rtn);
  robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, "ecm", "The program is not running in the background, now starting...");

  // EcDrvobj is zero from static storage; the start runs once.
  memset(&EcControl, 0, sizeof EcControl);
  memset(ManufactorObj, 0, sizeof ManufactorObj);
  snprintf(EcDrvobj.ifname, sizeof EcDrvobj.ifname, "enp3s0");
  EcDrvobj.cycleTime = 500;
  EcDrvobj.shiftTime = 333;
  EcDrvobj.affinity = 0;
  EcDrvobj.syncUnit = 4;

  static const char* const types[] = {"WL", "BP", "QD", "PF", "TE", "UB"};
  if (rtn.robotType < 1 || rtn.robotType > 6) {
    printf("Cannot find ENI robot_type.xml\r\n");
    robotkit::mtrace(robotkit::LOG_ERROR, __FILE__, __LINE__, "ecm", "Code 0x%x, %s.", 0, "Cannot find ENI robot_type.xml");
    robotkit::Diagnostics::publish("ethercat", 0, 2, "Cannot find ENI robot_type.xml");
    robotkit::endRun("Cannot find ENI robot_type.xml");
    fflush(stdout);
    abort();
  }
  const std::string eni = quor::param::getQUOREtcPath() + "/zelk_ethercat/config/ZelK_ECAT_ENI_" +
                          types[rtn.robotType - 1] + ".xml";
  EcConfigFileLoad(eni.c_str(), &EcDrvobj);
  const EcConfigMasterInfo* mi = EcConfigFileGetMasterInfo();
  snprintf(EcDrvobj.ifname, sizeof EcDrvobj.ifname, "%s", mi->nicName);
  for (int i = 0; i < 6; ++i) {
    EcDrvobj.destMac[i] = uint8_t(mi->destMac >> (8 * (5 - i)));
    EcDrvobj.srcMac[i] = uint8_t(mi->srcMac >> (8 * (5 - i)));
  }
  snprintf(ManufactorObj[0].name, sizeof ManufactorObj[0].name, "%s", mi->zelkName);
  snprintf(ManufactorObj[1].name, sizeof ManufactorObj[1].name, "%s", mi->elmoName);
  EcControl.enSlaveStatic = mi->enSlaveStatic;
  EcControl.autoPowerOn = mi->autoPowerOn;
  EcControl.errorExitSwitch = mi->errorExitSwitch;
  EcControl.pdoBypass = mi->pdoBypassSwitch;
  EcMotion.powerSeq.groupSize = mi->powerOnSeq;
  powerOnTimeout = mi->powerOnTimeout;
  EcDrvobj.dcDiffLimit = uint32_t(mi->dcDiffLimit);
  EcDrvobj.scanTimeout = mi->scanTimeout;
  EcDrvobj.toPreOpTimeout = mi->toPreOpTimeout;
  EcDrvobj.toSafeOpTimeout = mi->toSafeOpTimeout;
  EcDrvobj.toOpTimeout = mi->toOpTimeout;
  EcDrvobj.ecatErrorLimit = mi->ecatErrorLimit;

  namespace po = quor::program_options;
  int affinity = 0, syncUnit = 4;
  unsigned cycle = 500, shift = 333;
  std::string name = "enp3s0", boot = "none";
  const po::options_description desc = {
      {'h', "help", nullptr, nullptr, "produce help message"},
      {'a', "affinity", &affinity, po::option_value::parse_int, "Set cpu affinity: default: -1"},
      {'c', "cycletime", &cycle, po::option_value::parse_unsigned_int, "Set ethercat cycle time: default: 500"},
      {'n', "name", &name, po::option_value::parse_string, "Set ethernet device name, default: enp3s0."},
      {'s', "shifttime", &shift, po::option_value::parse_unsigned_int, "Set ethercat send shit time: default: 333"},
      {'u', "syncuint", &syncUnit, po::option_value::parse_int, "Set sync unit number, default: 1."},
      {'b', "bootmode", &boot, po::option_value::parse_string, "Bootmode command, default: none."},
  };
  po::variables_map vm;
  try {
    vm = po::parse_command_line(argc, argv, desc);
  } catch (const std::exception& e) {
    std::cerr << argv[0] << ": " << e.what() << "\n" << desc;
    quorSubPubEnd();
    quor::shutdown();
    return 2;
  }
  EcDrvobj.affinity = affinity;
  EcDrvobj.cycleTime = cycle;
  EcDrvobj.shiftTime = shift;
  EcDrvobj.syncUnit = syncUnit;
  printf("affinity: %d\ncycle: %u\nshift: %u\nsyncunit: %d\nbootmode: %d\n", affinity, cycle, shift, syncUnit,
         EcDrvobj.bootMode);
  robotkit::mtrace(robotkit::LOG_DEBUG, __FILE__, __LINE__, "ecm", "affinity : %d", affinity);
  robotkit::mtrace(robotkit::LOG_DEBUG, __FILE__, __LINE__, "ecm", "cycle : %d", int(cycle));
  robotkit::mtrace(robotkit::LOG_DEBUG, __FILE__, __LINE__, "ecm", "shift : %d", int(shift));
  robotkit::mtrace(robotkit::LOG_DEBUG, __FILE__, __LINE__, "ecm", "syncunit : %d", syncUnit);
  robotkit::mtrace(robotkit::LOG_DEBUG, __FILE__, __LINE__, "ecm", "bootmode : %d", EcDrvobj.bootMode);
  if (vm.count("help")) {
    std::cout << desc << std::endl;
    quorSubPubEnd();
    quor::shutdown();
    return 0;
  }
  if (cycle == 0) {
    ecmSay(robotkit::LOG_ERROR, "cycle time 0 refused");
    quorSubPubEnd();
    quor::shutdown();
    return 2;
  }
  snprintf(EcDrvobj.ifname, sizeof EcDrvobj.ifname, "%.12s", name.c_str());
  if (rtn.deviceName[0]) {
    snprintf(EcDrvobj.ifname, sizeof EcDrvobj.ifname, "%.31s", rtn.deviceName);
    printf("QuorRtn.ifname = %s\n", rtn.deviceName);
  }
  ecmSay(robotkit::LOG_INFO, "EtherCAT nic name = %s", EcDrvobj.ifname);
  // Boot mode is reached by no path: bootMode stays 0.
  ecmSay(robotkit::LOG_INFO, "Zelk EtherCAT Master V%d.%d.%d", 1, 0, 10);

  // Group size and final wait of the power-on sequence.
  if (EcMotion.powerSeq.groupSize == 0 || EcMotion.powerSeq.groupSize > MOTOR_NUM) {
    ecmSay(robotkit::LOG_WARN, "PowerOnSeq %d: all %d motors are powered as one group", EcMotion.powerSeq.groupSize,
           MOTOR_NUM);
    EcMotion.powerSeq.groupSize = MOTOR_NUM;
  }
  if (powerOnTimeout < 1 || powerOnTimeout > 65535) {
    const int c = powerOnTimeout < 1 ? 1 : 65535;
    ecmSay(robotkit::LOG_WARN, "PowerOnTimeout %d clamped to %d", powerOnTimeout, c);
    powerOnTimeout = c;
  }

  int rc = 0;
  EcControl.running = 1;
  EcControl.state = 0;
  ecmSlotCheckHook = &slotCheck;
  while (EcControl.running && !ecExited) {
    switch (EcControl.state) {
      case 0:
        EcControl.state = 1;
        break;
      case 1: {
        ManufactorObj[0].id = 0;
        ManufactorObj[1].id = 1;
        EcDriverCreate(&EcDrvobj);
        rc = EcDriverLinkLayerInit(&EcDrvobj);
        if (rc != 0) {
          EcControl.running = 0;
          break;
        }
        EcControl.manufacturer = -1;
        const char* n1 = ec_slave[1].name;
        if (strcmp(n1, kCiaName) == 0) {
          EcControl.manufacturer = 1;
        } else {
          for (int i = 0; i < 4; ++i)
            if (ManufactorObj[i].name[0] && strcmp(n1, ManufactorObj[i].name) == 0) {
              EcControl.manufacturer = ManufactorObj[i].id;
              break;
            }
          if (EcControl.manufacturer < 0 && strcmp(ManufactorObj[1].name, "whatever") == 0) EcControl.manufacturer = 1;
        }
        ecmSay(robotkit::LOG_INFO, "Find resource %s, %d", n1, EcControl.manufacturer);
        if (EcControl.manufacturer < 0) {
          rc = ECM_UNSUPPORTED;
          EcControl.running = 0;
          break;
        }
        EcControl.state = 2;
        break;
      }
      case 2: {
        printf("Start to configure Ec resource\r\n");
        if (EcControl.pdoBypass) {
          say(robotkit::LOG_INFO, "User app : Pdo Bypass");
          EcDrvobj.cyclicTaskHook = &EcMotionCyclicBypassTask;
        } else {
          say(robotkit::LOG_INFO, "User app : Motion cyclic");
          EcDrvobj.cyclicTaskHook = &EcMotionCyclicTask;
        }
        if (EcControl.manufacturer == 0) {
          EcDrvobj.pdoPrepareHook = &ZelkMcPdoPrepare;
          recordOut = ZELK_OUT_SIZE;
          recordIn = ZELK_IN_SIZE;
          ecmProfileDriveLimit = ZELK_MAX_DRIVES;
          EcMotion.updateRtnFd = ZelkMcUpdateRtnFd;
          EcMotion.exceptionCheck = ZelkMcExceptionCheck;
          EcMotion.motionControl = ZelkMcMotionControl;
          EcMotion.enterDampingMode = ZelKMcEntorDamplingMode;
          EcMotion.getState = ZelKMcMotionGetState;
          EcMotion.powerOperation = ZelKMcMotionPowerOperation;
          EcMotion.keepMotorStill = ZelkMcKeepMotorStill;
          EcMotion.bypassCyclicTask = ZelkMcBypassCyclicTask;
        } else {
          EcDrvobj.pdoPrepareHook = &ElmoMcPdoPrepare;
          recordOut = ELMO_OUT_SIZE;
          recordIn = ELMO_IN_SIZE;
          ecmProfileDriveLimit = ELMO_MAX_DRIVES;
          EcMotion.updateRtnFd = ElmoMcUpdateRtnFd;
          EcMotion.exceptionCheck = ElmoMcExceptionCheck;
          EcMotion.motionControl = ElmoMcMotionControl;
          EcMotion.enterDampingMode = ElmoMcEntorDamplingMode;
          EcMotion.getState = ElmoMcMotionGetState;
          EcMotion.powerOperation = ElmoMcMotionPowerOperation;
          EcMotion.keepMotorStill = ElmoMcKeepMotorStill;
          EcMotion.bypassCyclicTask = ElmoMcBypassCyclicTask;
        }
        EcMotionInit(&EcMotion);
        EcMotion.powerSeq.finalWaitLimit = uint16_t(powerOnTimeout);
        if (EcControl.manufacturer == 0) {
          printf("Start to config Zelk Async resource\r\n");
          ZelKAsyncCreate(uint8_t(MOTOR_NUM), EcDrvobj.slaveCount);
          EcAsyncSrvRegister(ZelkMcPdoBypassWrite, ZelkMcPdoBypassRead);
        }
        using quor::ethercat::Trigger;
        ethercat_debug_srv_ = std::make_shared<quor::ServiceServer<Trigger, void>>(
            "/srv/ethercat/debug", [](const Trigger::Request& q, Trigger::Response& r) {
              ecmDebugCommand(q.cmd);
              r.success = true;
            });
        clear_multiturn_srv_ = std::make_shared<quor::ServiceServer<Trigger, void>>(
            "/srv/ethercat/clear_encoder",
            [](const Trigger::Request& q, Trigger::Response& r) { r.success = ecmClearEncoder(q.cmd); });
        quor::nh()->advertiseService(*ethercat_debug_srv_);
        quor::nh()->advertiseService(*clear_multiturn_srv_);
        EcControl.state = 3;
        break;
      }
      case 3:
        printf("Start to configure Ec driver\r\n");
        rc = EcDriverConfiguration(&EcDrvobj);
        if (rc != 0) {
          say(robotkit::LOG_ERROR, "Ec Driver configuration failed");
          EcControl.running = 0;
          break;
        }
        if (EcControl.autoPowerOn) {
          printf("turn to POWER_ON\r\n");
          EcControl.powerOnStarted = 0;
          EcControl.state = 4;
        } else {
          printf("turn to RUN_ASYNC\r\n");
          EcControl.powerOnStarted = 0;
          EcControl.poweredOn = 1;
          EcControl.state = 5;
          startAsync();
        }
        break;
      case 4: {
        if (!EcControl.powerOnStarted) {
          printf("Start power on\r\n");
          osal_usleep(1000000);
          EcControl.powerOnStarted = 1;
          EcMotion.powerSeq.start = 1;
          break;
        }
        ec_power_seq& ps = EcMotion.powerSeq;
        int result = 0;  // 0 running, 1 success, -1 failure
        if (ps.done) {
          result = 1;
        } else if (ps.errorBits != 0) {
          const int code = int(ps.errorCode.load());
          ecmSay(robotkit::LOG_ERROR, "Power sequence errorbits = %d, code = 0x%x", ps.errorBits.load(), unsigned(code));
          // Any error bits are a failure, whatever the code says.
          result = -1;
        }
        if (result == 1) {
          EcControl.poweredOn = 1;
          say(robotkit::LOG_INFO, "Power on sequence success");
          EcControl.state = 5;
          EcMotionSync();
          printf("RESOURCE_CHK turn to RUN_ASYNC\r\n");
          startAsync();
          robotkit::Diagnostics::publish("ethercat", 0, 0, "");
        } else if (result == -1) {
          say(robotkit::LOG_ERROR, "Power on sequence fail");
          osal_usleep(1000000);
          const int code = int(ps.errorCode.load());
          if (EcControl.errorExitSwitch) {
            rc = code;
            EcControl.running = 0;
          } else {
            rc = -code;
            EcControl.state = 5;
          }
        }
        break;
      }
      case 5: {
        EcMotionCalibrationSync();
        if (EcDrvobj.printPerf && EcControl.manufacturer == 0)
          ZelKAsyncPerfShow(EcDrvobj.slaveCount, uint8_t(MOTOR_NUM), 2500);
        const int r = EcDriverStaticsTask(&EcDrvobj, 2500);
        if (r != 0) {
          rc = r;
          if (EcControl.errorExitSwitch) EcControl.running = 0;
        } else if (ecExited) {
          rc = -1;
          EcControl.running = 0;
        }
        break;
      }
      default:
        EcControl.running = 0;
        break;
    }
    if (!EcControl.running) break;
    osal_usleep(2000);
  }
  // A stop with the drives powered first takes the fault path: every drive
  // into damping, then the power-off holds.
  if (EcControl.poweredOn && EcDrvobj.inOp && !EcControl.pdoBypass) {
    ecmStopRequest = 1;
    osal_usleep(500000);
  }
  EcControl.running = 0;
  EcDriverExit(&EcDrvobj, rc);
  osal_usleep(1000000);
  quorSubPubEnd();
  printf("End programm2\n");
  robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, "ecm", "End programm.");
  printf("shutdown quor\n");
  robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, "ecm", "Shutdown quor.");
  fflush(stdout);
  quor::shutdown();
  return 0;
}
