// Driver module of the EtherCAT master: bring-up, real-time cycle, clock
// lock, supervision, diagnosis, statistics and exit.
#include <climits>
#include "ethercat/src/ecm_driver.h"
#include "ethercat/src/ecm_motion.h"

#include <net/if.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <mutex>
#include <string>

#include <std_srvs/SetBool.h>

#include "quor/os/quor.h"
#include "robotkit/diagnostics.h"
#include "robotkit/mtrace.h"
#include "robotkit/run_record.h"

uint8_t IOmap[4096];
EcRing<EcWkcError> EcDriverWkcErrorList;
EcRing<EcSyncError> EcDriverSyncErrorList;
EcRing<EcDcDiffError> EcDriverDcDiffErrorList;
EcRing<EcStateError> EcDriverStateErrorList;
int64_t ecmIntegral = 0;
std::atomic<uint8_t> print_perf_switch{0}, print_pdo_switch{0};
std::atomic<uint8_t> ecmStopRequest{0};
EcSlotCheck ecmSlotCheckHook = nullptr;
std::atomic<uint32_t> ecmSlaveMissed[EC_MAXSLAVE];
std::atomic<uint8_t> ecmSlaveSilent[EC_MAXSLAVE];
std::atomic<uint8_t> ecmSlaveBack[EC_MAXSLAVE];

bool EcmRate::allow(uint32_t* held, int64_t periodMs, uint32_t burst) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  const int64_t now = int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  int64_t w = windowStart.load();
  if ((w == INT64_MIN || now - w >= periodMs) && windowStart.compare_exchange_strong(w, now)) count = 0;
  if (count.fetch_add(1) >= burst) {
    ++suppressed;
    return false;
  }
  const uint32_t n = suppressed.exchange(0);
  if (held) *held = n;
  return true;
}

namespace {

EcSlaveConfig SlavePdoConfig;
int reconfigBudget = 3;
uint8_t linkDownCount = 0;
// Orders the link-down events against the silent-slave warnings: once the
// link is seen down no such warning is queued, so the cable error stays the
// last event of its diagnosis batch (a later warning would clear the result
// and leave the master running without its supervision thread).
std::mutex linkEventMutex;
uint32_t lostEvents = 0;
uint16_t staticsCounter = 0;
unsigned busIfIndex = 0;  // the interface the bus was opened on
uint32_t missRun[EC_MAXSLAVE];  // consecutive cycles each slave missed (real-time thread)
pthread_t rtThread = 0, checkThread = 0;
std::shared_ptr<quor::ServiceServer<quor::std_srvs::SetBool, void>> print_perf_srv_, print_pdo_srv_;

void diag(int code, int level, const char* text) {
  robotkit::Diagnostics::publish("ethercat", code, level, text);
  if (level == 2) robotkit::endRun(text);  // kept for the next start's line
}

void printStates(const char* errPrefix) {
  ec_readstate();
  for (int i = 1; i <= ec_slavecount; ++i)
    ecmSay(robotkit::LOG_ERROR, "Slave %d State=0x%2.2x StatusCode=0x%4.4x : %s", i, ec_slave[i].state,
           ec_slave[i].ALstatuscode, ec_ALstatuscode2string(ec_slave[i].ALstatuscode));
  while (EcatError) {
    const char* s = ec_elist2string();
    if (!s || !*s) break;
    robotkit::mtrace(robotkit::LOG_ERROR, __FILE__, __LINE__, __func__, "%s EcatError : %s.", errPrefix, s);
  }
}

void timeAdd(timespec* t, int64_t ns) {
  int64_t s = t->tv_nsec + ns;
  while (s >= 1000000000) {
    s -= 1000000000;
    ++t->tv_sec;
  }
  while (s < 0) {
    s += 1000000000;
    --t->tv_sec;
  }
  t->tv_nsec = long(s);
}

template <class R>
void pushRing(EcRing<R>& ring, const R& r) {
  ring.head = uint8_t((ring.head + 1) % 20);
  if (ring.slot[ring.head].used.load(std::memory_order_acquire)) {
    ring.head = uint8_t((ring.head + 1) % 20);
    return;
  }
  ring.slot[ring.head].rec = r;
  ring.slot[ring.head].used.store(1, std::memory_order_release);
}

bool requestOp(ecat_driver_obj* d) {
  ec_slave[0].state = EC_STATE_OPERATIONAL;
  ec_send_overlap_processdata();
  ec_writestate(0);
  d->activeCycles = 1;
  return ec_statecheck(0, EC_STATE_OPERATIONAL, EC_TIMEOUTSTATE) == EC_STATE_OPERATIONAL;
}

}  // namespace

void ecmSay(int level, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  printf("%s\r\n", buf);
  fflush(stdout);
  robotkit::mtrace(level, __FILE__, __LINE__, "ecm", "%s.", buf);
}

const char* EcDriverGetStatusCodeText(int code) {
  switch (code) {
    case 0xF001: return "Motor RS485 communication timeout.";
    case 0xF002: return "Power on timeout.";
    case 0xF003: return "Driver error happened.";
    case 0xF004: return "Power on failed: Driver not ready.";
    case 0xF005: return "Power on failed: Driver in fault state.";
    case 0xF006: return "Power on failed: Driver in warning state.";
    case 0xF007: return "Power on failed: Servo on failed.";
    case 0xF008: return "Encoder count delta overlimit.";
    case 0xF009: return "Motor over heat.";
    case 0xF00A: return "Motor operational amplifier error.";
    case 0xF00B: return "Motor under voltage.";
    case 0xF00C: return "Motor temperature sensor error.";
    case 0xF00D: return "Motor over voltage.";
    case 0xF100: return "Master nic init error.";
    case 0xF101: return "No slaves found.";
    case 0xF102: return "Not all slaves reached pre operational state.";
    case 0xF103: return "Not all slaves reached safe operational state.";
    case 0xF104: return "Not all slaves reached operational state.";
    case 0xF105: return "EtherCAT cable disconnection.";
    case 0xF106: return "EtherCAT node missing.";
    case 0xF107: return "Unsupported EtherCAT slave manufactor.";
    case 0xF108: return "Line crossed.";
    default: return "No text found.";
  }
}

int EcDriverCreate(ecat_driver_obj* driver) {
  if (!driver) return -1;
  ecmSay(robotkit::LOG_INFO, "EtherCAT Master Start");
  using quor::std_srvs::SetBool;
  print_perf_srv_ = std::make_shared<quor::ServiceServer<SetBool, void>>(
      "/srv/ethercat/perf", [](const SetBool::Request& q, SetBool::Response& r) {
        print_perf_switch = q.data ? 1 : 0;
        r.success = true;
      });
  print_pdo_srv_ = std::make_shared<quor::ServiceServer<SetBool, void>>(
      "/srv/ethercat/pdo", [](const SetBool::Request& q, SetBool::Response& r) {
        print_pdo_switch = q.data ? 1 : 0;
        r.success = true;
      });
  if (quor::nh()) {
    quor::nh()->advertiseService(*print_perf_srv_);
    quor::nh()->advertiseService(*print_pdo_srv_);
  }
  print_perf_switch = uint8_t(driver->printPerf);
  print_pdo_switch = uint8_t(driver->printPdo);
  osal_thread_create_rt(&rtThread, 128 * 1024, reinterpret_cast<void*>(&EcDriverRtTask), driver);
  osal_thread_create(&checkThread, 256 * 1024, reinterpret_cast<void*>(&EcDriverStatusCheck), driver);
  return 0;
}

int EcDriverLineCrossCheck(ecat_driver_obj* driver) {
  (void)driver;
  int rc = 0;
  for (int i = 1; i <= ec_slavecount; ++i) {
    const uint8_t ports = ec_slave[i].activeports;
    const bool p0 = ports & 0x01, p1 = ports & 0x02;
    const bool last = i == ec_slavecount;
    if (!p0) {
      ecmSay(robotkit::LOG_ERROR, "Line crossed error : slave%d port0=%d", i, 0);
      rc = ECM_LINE_CROSSED;
    }
    if (last ? p1 : !p1) {
      ecmSay(robotkit::LOG_ERROR, "Line crossed error : slave%d port1=%d", i, 1);
      rc = ECM_LINE_CROSSED;
    }
  }
  return rc;
}

void EcDriverReadSiiGeneral() {
  ec_slave[0].blockLRW = 0;
  ec_slave[0].Ebuscurrent = 0;
  for (int i = 1; i <= ec_slavecount; ++i) {
    // The category's address is that of its length word: data byte k sits at g + 2 + k.
    const int16 g = ec_siifind(uint16(i), 30);
    if (g > 0) {
      ec_slave[i].CoEdetails = ec_siigetbyte(uint16(i), uint16(g + 7));
      ec_slave[i].FoEdetails = ec_siigetbyte(uint16(i), uint16(g + 8));
      ec_slave[i].EoEdetails = ec_siigetbyte(uint16(i), uint16(g + 9));
      ec_slave[i].SoEdetails = ec_siigetbyte(uint16(i), uint16(g + 10));
      if (ec_siigetbyte(uint16(i), uint16(g + 13)) & 0x02) {
        ec_slave[i].blockLRW = 1;
        ec_slave[0].blockLRW++;
      }
      ec_slave[i].Ebuscurrent = int16(ec_siigetbyte(uint16(i), uint16(g + 14)) | (ec_siigetbyte(uint16(i), uint16(g + 15)) << 8));
      ec_slave[0].Ebuscurrent = int16(ec_slave[0].Ebuscurrent + ec_slave[i].Ebuscurrent);
    }
  }
}

int EcDriverLinkLayerInit(ecat_driver_obj* d) {
  if (ec_init(d->ifname) <= 0) return ECM_NIC_INIT;
  busIfIndex = if_nametoindex(d->ifname);
  int scans = 0;
  for (;;) {
    if (ecExited) return ECM_NO_SLAVES;
    if (ec_config_init(FALSE) > 0) break;
    ++scans;
    static EcmRate scanRate;
    if (scanRate.allow()) robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, __func__, "EtherCAT master scanning...");
    if (d->scanTimeout >= 0 && scans >= (d->scanTimeout <= 1 ? 1 : d->scanTimeout)) return ECM_NO_SLAVES;
    osal_usleep(1000);
  }
  ecmSay(robotkit::LOG_INFO, "Found %d slaves.", ec_slavecount);
  d->slaveCount = uint8_t(ec_slavecount);
  if (ec_statecheck(0, EC_STATE_PRE_OP, EC_TIMEOUTSTATE) != EC_STATE_PRE_OP) {
    ec_readstate();
    int code = 0;
    for (int i = 1; i <= ec_slavecount; ++i) {
      ecmSay(robotkit::LOG_ERROR, "Slave %d State=0x%2.2x StatusCode=0x%4.4x : %s", i, ec_slave[i].state,
             ec_slave[i].ALstatuscode, ec_ALstatuscode2string(ec_slave[i].ALstatuscode));
      if (ec_slave[i].ALstatuscode) code = ec_slave[i].ALstatuscode;
    }
    while (EcatError) {
      const char* s = ec_elist2string();
      if (!s || !*s) break;
      robotkit::mtrace(robotkit::LOG_ERROR, __FILE__, __LINE__, __func__, "PO EcatError : %s.", s);
    }
    return code ? code : ECM_NOT_PREOP;
  }
  ecmSay(robotkit::LOG_INFO, "All slaves reach in PRE-OP.");
  EcDriverReadSiiGeneral();
  for (int i = 1; i <= ec_slavecount; ++i) {
    ecmSay(robotkit::LOG_INFO, "Slave:%d Name:%s State:0x%x Delay:%d[ns] Has DC: %d", i, ec_slave[i].name,
           ec_slave[i].state, ec_slave[i].pdelay, ec_slave[i].hasdc);
    if (ec_slave[i].hasdc) ecmSay(robotkit::LOG_INFO, " DCParentport:%d", ec_slave[i].parentport);
    const uint8_t p = ec_slave[i].activeports;
    ecmSay(robotkit::LOG_INFO, " Activeports:%d.%d.%d.%d", (p & 1) ? 1 : 0, (p & 2) ? 1 : 0, (p & 4) ? 1 : 0,
           (p & 8) ? 1 : 0);
    ecmSay(robotkit::LOG_INFO, " Configured address: %4.4x", ec_slave[i].configadr);
  }
  return EcDriverLineCrossCheck(d);
}

int EcDriverPO2SOGroupconfig(uint16_t slave) {
  uint8_t zero = 0;
  ec_SDOwrite(slave, 0x1C12, 0, FALSE, 1, &zero, EC_TIMEOUTRXM);
  ec_SDOwrite(slave, 0x1C13, 0, FALSE, 1, &zero, EC_TIMEOUTRXM);
  uint8_t nrx = 0, ntx = 0;
  for (int k = 0; k < EC_CFG_MAX_GROUPS; ++k) {
    const uint16_t v = SlavePdoConfig.rxPdoGroup[k];
    if (!v) continue;
    ++nrx;
    ec_SDOwrite(slave, 0x1C12, nrx, FALSE, 2, &v, EC_TIMEOUTRXM);
  }
  for (int k = 0; k < EC_CFG_MAX_GROUPS; ++k) {
    const uint16_t v = SlavePdoConfig.txPdoGroup[k];
    if (!v) continue;
    ++ntx;
    ec_SDOwrite(slave, 0x1C13, ntx, FALSE, 2, &v, EC_TIMEOUTRXM);
  }
  if (nrx) ec_SDOwrite(slave, 0x1C12, 0, FALSE, 1, &nrx, EC_TIMEOUTRXM);
  if (ntx) ec_SDOwrite(slave, 0x1C13, 0, FALSE, 1, &ntx, EC_TIMEOUTRXM);
  return 0;
}

int EcDriverConfiguration(ecat_driver_obj* d) {
  if (ec_slave[0].blockLRW)
    for (int i = 1; i <= ec_slavecount; ++i) ec_slave[i].blockLRW = 1;
  ec_configdc();
  bool matched = false;
  for (EcSlaveConfig* c = &d->slaveConfig; c; c = c->next) {
    if (strcmp(c->name, ec_slave[1].name) == 0) {
      printf("EtherCAT found %s configuration.\r\n", c->name);
      robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, __func__, "EtherCAT found %s configuration.", c->name);
      SlavePdoConfig = *c;
      d->cycleTime = uint32_t(c->cycleTime1);
      d->shiftTime = uint32_t(c->shiftTime1);
      d->cycleTime2 = uint32_t(c->cycleTime2);
      d->shiftTime2 = uint32_t(c->shiftTime2);
      d->syncUnit = c->syncUnit;
      d->dcMode = c->dcMode;
      d->dcOutOfSync = uint32_t(c->dcOutOfSync);
      matched = true;
      break;
    }
  }
  d->slaveConfig.current = &d->slaveConfig;
  for (int i = 1; i <= ec_slavecount; ++i) {
    if (d->dcMode == 1)
      ec_dcsync0(uint16(i), TRUE, d->cycleTime * 1000, int32(d->shiftTime * 1000));
    else if (d->dcMode == 2)
      ec_dcsync01(uint16(i), TRUE, d->cycleTime * 1000, d->cycleTime2 * 1000, int32(d->shiftTime * 1000));
    if (matched && SlavePdoConfig.mapNeeded) {
      if (SlavePdoConfig.remap) {
        printf("slave : %u pdo re-map is needed\r\n", unsigned(i));
        robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, __func__, "Slave : %u pdo re-map is needed.", unsigned(i));
      } else {
        ec_slave[i].PO2SOconfig = &EcDriverPO2SOGroupconfig;
        printf("slave : %u pdo group-map is needed\r\n", unsigned(i));
        robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, __func__, "Slave : %u pdo group-map is needed.", unsigned(i));
      }
    }
  }
  if (ec_config_overlap_map(IOmap) <= 0 && ec_slavecount > 0 && ec_group[0].Obytes + ec_group[0].Ibytes == 0) {
    ecmSay(robotkit::LOG_ERROR, "Process image could not be mapped");
  }
  d->expectedWkc = ec_slave[0].blockLRW ? ec_group[0].inputsWKC : ec_group[0].inputsWKC + 2 * ec_group[0].outputsWKC;
  for (int i = 1; i <= ec_slavecount; ++i) {
    printf("\nSlave:%d\n Delay: %d[ns]\n", i, ec_slave[i].pdelay);
    robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, __func__, "Slave:%d  Delay: %d[ns].", i, ec_slave[i].pdelay);
  }
  d->outputBytes = ec_slave[0].Obytes ? int(ec_slave[0].Obytes) : 1;
  d->inputBytes = ec_slave[0].Ibytes ? int(ec_slave[0].Ibytes) : 1;
  // Every slave must map at least the drive records of its motors, and the
  // slot table must fit the bus; otherwise nothing may move.
  if (ecmSlotCheckHook && ecmSlotCheckHook(d) != 0) return ECM_NOT_SAFEOP;
  if (d->pdoPrepareHook) d->pdoPrepareHook(d);
  if (ec_statecheck(0, EC_STATE_SAFE_OP, EC_TIMEOUTSTATE) != EC_STATE_SAFE_OP) {
    ecmSay(robotkit::LOG_ERROR, "Not all slaves reached safe operational state.");
    printStates("SO");
    return ECM_NOT_SAFEOP;
  }
  ecmSay(robotkit::LOG_INFO, "All slaves reach in SAFE-OP.");
  if (requestOp(d)) {
    ecmSay(robotkit::LOG_INFO, "Operational state reached for all slaves with expected wkc = %d.", d->expectedWkc);
  } else {
    ecmSay(robotkit::LOG_WARN, "Not all Operational state reached for all slaves, reconfig them.");
    for (;;) {
      if (reconfigBudget <= 0) {
        printStates("SO");
        return ECM_NOT_OP;
      }
      --reconfigBudget;
      for (int i = 1; i <= ec_slavecount && !ecExited; ++i) {
        if (ec_reconfig_slave(uint16(i), 500) < EC_STATE_SAFE_OP) {
          printf("slave%d reconfig failed.\r\n", i);
          robotkit::mtrace(robotkit::LOG_WARN, __FILE__, __LINE__, __func__, "Slave%d reconfig failed.", i);
        }
      }
      if (requestOp(d)) {
        ecmSay(robotkit::LOG_INFO, "2 Operational state reached for all slaves with expected wkc = %d.",
               d->expectedWkc);
        break;
      }
      if (ecExited) return ECM_NOT_OP;
    }
  }
  d->inOp = 1;
  return 0;
}

void EcDriverPushError(const void* record, int kind) {
  switch (kind) {
    case 1: pushRing(EcDriverWkcErrorList, *static_cast<const EcWkcError*>(record)); break;
    case 2: pushRing(EcDriverSyncErrorList, *static_cast<const EcSyncError*>(record)); break;
    case 3: pushRing(EcDriverDcDiffErrorList, *static_cast<const EcDcDiffError*>(record)); break;
    default: pushRing(EcDriverStateErrorList, *static_cast<const EcStateError*>(record)); break;
  }
}

void EcDriverPopError(ecat_driver_obj* d, int kind) {
  if (kind != 1 || !d) return;
  // Every record is taken off the ring; at most one line a second goes out:
  // the first record taken, and how many others it stands for.
  static EcmRate rate;
  static uint32_t others = 0;
  bool have = false;
  EcWkcError first{};
  for (auto& s : EcDriverWkcErrorList.slot) {
    if (!s.used.load(std::memory_order_acquire)) continue;
    if (have) ++others;
    else first = s.rec;
    have = true;
    s.used.store(0, std::memory_order_release);
  }
  if (!have) return;
  if (!rate.allow()) {
    ++others;
    return;
  }
  if (others)
    printf("WARNING : PDO frameidx = %d wkc(%d) < expected wkc(%d), and %u more\n", first.frame, first.wkc,
           d->expectedWkc, unsigned(others));
  else
    printf("WARNING : PDO frameidx = %d wkc(%d) < expected wkc(%d)\n", first.frame, first.wkc, d->expectedWkc);
  robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, __func__, "PDO frameidx = %d wkc(%d) < expected wkc(%d).",
                   first.frame, first.wkc, d->expectedWkc);
  others = 0;
  fflush(stdout);
}

void EcDriverSyncPID(ecat_driver_obj* d, int64_t reftime, int64_t period) {
  if (period <= 0) return;
  const int64_t rem = reftime % period;
  const int64_t delta = rem > period / 2 ? rem - period : rem;
  if (delta > 0) ++ecmIntegral;
  else if (delta < 0) --ecmIntegral;
  d->dcDelta = delta;
  d->timeOffset = -(delta / 100) - (ecmIntegral / 20);
}

void EcDriverCycleChecks(ecat_driver_obj* d, int frameIndex, uint16_t pdState, uint32_t pdDcDiff) {
  const uint8_t fi = uint8_t(frameIndex);
  if (d->inOp) {
    if (d->wkc != d->expectedWkc) {
      ++d->wkcErrorCount;
      const EcWkcError r{d->wkc, fi};
      EcDriverPushError(&r, 1);
    }
    const int64_t ad = d->dcDelta < 0 ? -d->dcDelta : d->dcDelta;
    if (ad > int64_t(d->dcOutOfSync)) {
      ++d->syncErrorCount;
      const EcSyncError r{d->dcDelta, fi};
      EcDriverPushError(&r, 2);
    }
    if (d->rtCycleCount % 60000 == 0) {
      d->dcDeltaMax = d->dcDelta;
      d->dcDeltaMin = d->dcDelta;
    } else {
      if (d->dcDelta > d->dcDeltaMax) d->dcDeltaMax = d->dcDelta;
      if (d->dcDelta < d->dcDeltaMin) d->dcDeltaMin = d->dcDelta;
    }
  }
  d->pdDcDiff = pdDcDiff & 0x7fffffffu;
  if (d->inOp) {
    if (d->pdDcDiff > d->dcDiffLimit) {
      const EcDcDiffError r{int32_t(d->pdDcDiff), fi};
      EcDriverPushError(&r, 3);
    }
    d->pdState = pdState;
    if (pdState != EC_STATE_OPERATIONAL) {
      const EcStateError r{pdState, fi};
      EcDriverPushError(&r, 4);
    }
  }
}

void* EcDriverRtTask(void* arg) {
  ecat_driver_obj* d = static_cast<ecat_driver_obj*>(arg);
  if (d->affinity >= 0) quor::cpu::setaffinity(d->affinity);
  const int64_t period = int64_t(d->cycleTime + d->cycleTime2) * 1000;
  const int rxWaitUs = int(period / 4000);
  d->activeCycles = 0;
  d->timeOffset = 0;
  timespec wake{};
  clock_gettime(CLOCK_MONOTONIC, &wake);
  wake.tv_nsec = (wake.tv_nsec / 1000000) * 1000000;
  timeAdd(&wake, 1000000);
  timespec last = wake;
  for (;;) {
    // On a stop the cycle keeps exchanging until the exit has ended it, so
    // the drives can be brought into damping first.
    if (ecExited && d->activeCycles <= 0) break;
    ++d->rtCycleCount;
    timeAdd(&wake, period + d->timeOffset);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t exec = (int64_t(now.tv_sec) - last.tv_sec) * 1000000000 + (now.tv_nsec - last.tv_nsec);
    if (exec >= 0) {
      d->rtExecTime.sec = uint32_t(exec / 1000000000);
      d->rtExecTime.usec = uint32_t((exec % 1000000000) / 1000);
      if (d->inOp && uint64_t(d->rtExecTime.sec) * 1000000 + d->rtExecTime.usec >
                         uint64_t(d->rtExecTimeMax.sec) * 1000000 + d->rtExecTimeMax.usec)
        d->rtExecTimeMax = d->rtExecTime;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
    clock_gettime(CLOCK_MONOTONIC, &last);
    if (d->activeCycles <= 0) continue;
    int frameIndex = 0;
    // The frame sent at the end of the last cycle is normally back. After a
    // late wake-up the cycles run back to back until the schedule is caught
    // up, and a frame sent a moment ago is still on the wire: wait up to a
    // quarter period for it rather than take the slaves for silent.
    __atomic_store_n(&d->wkc, ec_receive_processdata(rxWaitUs, &frameIndex), __ATOMIC_RELAXED);
    // Counted only while still active: a stop's zero, written by another
    // thread meanwhile, must not be overwritten (the loop would never end).
    // Held at its maximum rather than wrapping to a negative "stopped".
    for (int c = d->activeCycles.load(); c > 0 && c < INT_MAX && !d->activeCycles.compare_exchange_weak(c, c + 1);) {
    }
    if (d->inOp)
      for (int s = 1; s <= ec_slavecount && s < EC_MAXSLAVE; ++s) {
        if (ec_pd_answered(uint16(s))) {
          if (missRun[s] >= kEcmSilentCycles) ecmSlaveBack[s].store(1, std::memory_order_relaxed);
          missRun[s] = 0;
          continue;
        }
        ecmSlaveMissed[s].fetch_add(1, std::memory_order_relaxed);
        if (++missRun[s] == kEcmSilentCycles) ecmSlaveSilent[s].store(1, std::memory_order_relaxed);
      }
    // The application task runs every frame; it skips the inputs of slaves
    // that did not answer.
    if (d->cyclicTaskHook) d->cyclicTaskHook(nullptr);
    if (ec_slave[0].hasdc) EcDriverSyncPID(d, ec_DCtime, period);
    EcDriverCycleChecks(d, frameIndex, ec_get_proccessdata_state(), ec_get_proccessdata_dcdiff());
    ec_send_overlap_processdata();
  }
  return nullptr;
}

void* EcDriverStatusCheck(void* arg) {
  ecat_driver_obj* d = static_cast<ecat_driver_obj*>(arg);
  // Set while the bus is in trouble; "resumed" is said once the frames come
  // back whole again, never while they are still missing.
  bool resumePending = false;
  while (!ecExited) {
    ++d->checkCount;
    // The cycle thread writes the count while this one runs: one reading per
    // pass, so what is said is what was tested.
    const int wkc = __atomic_load_n(&d->wkc, __ATOMIC_RELAXED);
    if (d->inOp && (wkc < d->expectedWkc || ec_group[0].docheckstate)) {
      resumePending = true;
      if (wkc == -1) {
        ec_link_state ls = ec_linkstate(d->ifname);
        // The interface the bus was opened on is gone (or replaced by a new
        // one of the same name): no frame can come back on it, as with a
        // cable pulled.
        if (busIfIndex && if_nametoindex(d->ifname) != busIfIndex) ls = EC_LINK_DOWN;
        std::unique_lock<std::mutex> linkLock(linkEventMutex);
        if (ls != EC_LINK_DOWN) {
          linkDownCount = 0;
        } else if (++linkDownCount >= 3) {
          printf("ERROR : Cable is disconnection.\r\n");
          robotkit::mtrace(robotkit::LOG_ERROR, __FILE__, __LINE__, __func__, "Cable is disconnection.");
          ec_packeterror(0xFFFF, 1, 0, ECM_CABLE);
          return nullptr;
        } else {
          printf("WARNNING : NIC link status is down.\r\n");
          robotkit::mtrace(robotkit::LOG_WARN, __FILE__, __LINE__, __func__, "NIC link status is down.");
          ec_packeterror(0xFFFF, 2, 0, ECM_CABLE);
        }
      }
      ec_group[0].docheckstate = FALSE;
      ec_readstate();
      for (int s = 1; s <= ec_slavecount && d->inOp; ++s) {
        if (ec_slave[s].group != 0 || ec_slave[s].state == EC_STATE_OPERATIONAL) continue;
        ec_group[0].docheckstate = TRUE;
        static EcmRate ackRate[EC_MAXSLAVE], opRate[EC_MAXSLAVE], reconfRate[EC_MAXSLAVE], lostRate[EC_MAXSLAVE];
        if (ec_slave[s].state == (EC_STATE_SAFE_OP + EC_STATE_ERROR)) {
          if (ackRate[s].allow())
            robotkit::mtrace(robotkit::LOG_ERROR, __FILE__, __LINE__, __func__,
                             "Slave %d is in SAFE_OP + ERROR, attempting ack.", s);
          ec_slave[s].state = EC_STATE_SAFE_OP + EC_STATE_ACK;
          ec_writestate(uint16(s));
        } else if (ec_slave[s].state == EC_STATE_SAFE_OP) {
          if (opRate[s].allow())
            robotkit::mtrace(robotkit::LOG_WARN, __FILE__, __LINE__, __func__,
                             "Slave %d is in SAFE_OP, change to OPERATIONAL.", s);
          ec_slave[s].state = EC_STATE_OPERATIONAL;
          ec_writestate(uint16(s));
        } else if (ec_slave[s].state > EC_STATE_NONE) {
          if (ec_reconfig_slave(uint16(s), 500)) {
            ec_slave[s].islost = FALSE;
            if (reconfRate[s].allow()) {
              printf("MESSAGE : slave %d reconfigured\r\n", s);
              robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, __func__, "Slave %d reconfigured.", s);
            }
          }
        } else if (!ec_slave[s].islost) {
          ec_statecheck(uint16(s), EC_STATE_OPERATIONAL, 2000);
          if (ec_slave[s].state == EC_STATE_NONE) {
            ec_slave[s].islost = TRUE;
            if (lostRate[s].allow(nullptr, 60000, 60)) {
              printf("MESSAGE : slave %d lost\r\n", s);
              robotkit::mtrace(robotkit::LOG_ERROR, __FILE__, __LINE__, __func__, "Slave %d lost", s);
            }
            if (++lostEvents >= 21) {
              lostEvents = 0;
              ec_packeterror(uint16(s), 1, 0, ECM_NODE_MISSING);
            }
          }
        }
      }
      static EcmRate backRate[EC_MAXSLAVE];
      for (int s = 1; s <= ec_slavecount; ++s) {
        if (!ec_slave[s].islost) continue;
        if (ec_slave[s].state == EC_STATE_NONE) {
          if (ec_recover_slave(uint16(s), 500)) {
            ec_slave[s].islost = FALSE;
            if (backRate[s].allow(nullptr, 60000, 60)) printf("MESSAGE : slave %d recovered\r\n", s);
          }
        } else {
          ec_slave[s].islost = FALSE;
          if (backRate[s].allow(nullptr, 60000, 60)) printf("MESSAGE : slave %d found\r\n", s);
        }
      }
      fflush(stdout);
    } else if (resumePending && d->inOp && wkc >= d->expectedWkc) {
      resumePending = false;
      static EcmRate resumedRate;
      if (resumedRate.allow(nullptr, 200))
        robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, __func__,
                         "OK : all slaves resumed OPERATIONAL. wkc = %d", wkc);
    }
    osal_usleep(10000);
  }
  return nullptr;
}

int EcDriverDiagnosis() {
  int result = 0;
  ec_errort e;
  while (ec_poperror(&e)) {
    if (!e.Signal || e.ErrorCode == 0) {
      result = 0;
      continue;
    }
    const int code = e.ErrorCode;
    const bool warn = e.Index == 2;
    const bool motor = code >= 0xF001 && code <= 0xF0FF;
    const char* text = EcDriverGetStatusCodeText(code);
    result = warn ? 0 : code;
    // A code that keeps coming (a flapping drive warning, a library error
    // per frame) is reported five times a second at most.
    static EcmRate codeRate[0x200 + 1];
    const int k = code >= 0xF000 && code < 0xF200 ? code - 0xF000 : 0x200;
    if (!codeRate[k].allow(nullptr, 1000, 5)) continue;
    printf("[%s] RobotDiagnosis: %s: %s = %d, 0x%x, %s\r\n", "EcDriverDiagnosis", warn ? "WARN" : "ERROR",
           motor ? "motor" : "slave", e.Slave, unsigned(code), text);
    robotkit::mtrace(warn ? robotkit::LOG_WARN : robotkit::LOG_ERROR, __FILE__, __LINE__, __func__, "%s = %d, 0x%x, %s",
                     motor ? "Motor" : "Slave", e.Slave, unsigned(code), text);
    diag(code, warn ? 1 : 2, text);
  }
  fflush(stdout);
  return result;
}

namespace {
const char kRule[] = "============================================================================";

void EcDriverPerformanceShow(ecat_driver_obj* d) {
  if (print_pdo_switch) {
    std::string out = " O: ", in = "  I: ";
    char b[8];
    for (int i = 0; i < d->outputBytes && ec_slave[0].outputs; ++i) {
      snprintf(b, sizeof b, " %2.2x", ec_slave[0].outputs[i]);
      out += b;
    }
    for (int i = 0; i < d->inputBytes && ec_slave[0].inputs; ++i) {
      snprintf(b, sizeof b, " %2.2x", ec_slave[0].inputs[i]);
      in += b;
    }
    printf("%s\r\nProcess data\r\n%s\r\n%s\r\n%s\r\n", kRule, out.c_str(), in.c_str(), kRule);
    robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, __func__, "Process data");
    robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, __func__, "%s", out.c_str());
    robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, __func__, "%s", in.c_str());
  }
  if (print_perf_switch) {
    char rows[5][160];
    snprintf(rows[0], sizeof rows[0], " [%2x] '%-45s': %ld / %ld", 1, "DC delta(nsec,max/min)", long(d->dcDeltaMax),
             long(d->dcDeltaMin));
    snprintf(rows[1], sizeof rows[1], " [%2x] '%-45s': %ld", 2, "toff(ns)", long(d->timeOffset));
    snprintf(rows[2], sizeof rows[2], " [%2x] '%-45s': %d / %d", 3, "RT Task perf(max/cur, usec)",
             int(d->rtExecTimeMax.sec * 1000000 + d->rtExecTimeMax.usec), int(d->rtExecTime.sec * 1000000 + d->rtExecTime.usec));
    snprintf(rows[3], sizeof rows[3], " [%2x] '%-45s': %d", 4, "WKC", d->wkc);
    snprintf(rows[4], sizeof rows[4], " [%2x] '%-45s': %d", 5, "WKC error counts", int(d->wkcErrorCount));
    printf("%s\r\nMaster\r\n", kRule);
    for (auto& r : rows) {
      printf("%s\r\n", r);
      robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, __func__, "%s", r);
    }
    printf("%s\r\n", kRule);
  }
  d->printPerf = print_perf_switch;
  d->printPdo = print_pdo_switch;
  fflush(stdout);
}
}  // namespace

void EcDriverStaleReport() {
  static EcmRate staleRate[EC_MAXSLAVE], silentRate[EC_MAXSLAVE];
  static uint32_t missedSinceLine[EC_MAXSLAVE];
  static uint8_t holdingSaid[EC_MAXSLAVE], silentPending[EC_MAXSLAVE];
  for (int s = 1; s <= ec_slavecount && s < EC_MAXSLAVE; ++s) {
    // Held-back reports go out as soon as the slave's second is over.
    missedSinceLine[s] += ecmSlaveMissed[s].exchange(0, std::memory_order_relaxed);
    if (missedSinceLine[s] && staleRate[s].allow()) {
      ecmSay(robotkit::LOG_WARN, "Slave %d did not answer %u cycles: its joints keep their last state (stale)", s,
             unsigned(missedSinceLine[s]));
      missedSinceLine[s] = 0;
    }
    // Silent for a while (not a single lost frame): an "ethercat" warning.
    // Not while the link is down: the cable report covers every slave.
    if (ecmSlaveSilent[s].exchange(0, std::memory_order_relaxed)) silentPending[s] = 1;
    {
      std::lock_guard<std::mutex> linkLock(linkEventMutex);
      if (linkDownCount > 0) silentPending[s] = 0;
      if (silentPending[s] && silentRate[s].allow()) {
        silentPending[s] = 0;
        ec_packeterror(uint16(s), 2, 0, ECM_NODE_MISSING);
      }
    }
    static EcmRate backRate[EC_MAXSLAVE];
    if (ecmSlaveBack[s].exchange(0, std::memory_order_relaxed) && backRate[s].allow(nullptr, 1000, 5))
      ecmSay(robotkit::LOG_INFO, "Slave %d answers again", s);
    if (!ecmSlaveHolding[s].load(std::memory_order_relaxed)) {
      holdingSaid[s] = 0;
    } else if (!holdingSaid[s]) {
      holdingSaid[s] = 1;
      ecmSay(robotkit::LOG_INFO, "Slave %d joints hold until a command computed from their fresh state", s);
    }
  }
}

int EcDriverStaticsTask(ecat_driver_obj* d, int period) {
  const int64_t ad = d->dcDelta < 0 ? -d->dcDelta : d->dcDelta;
  static EcmRate dcRate;
  if (ad > int64_t(d->dcOutOfSync) && dcRate.allow()) {
    char b[256];
    snprintf(b, sizeof b, "DC out of sync, Processdata cycle %5d, tf %12ld,1  DCtime %12ld, dt %12ld, ac %12ld, wkc %d.",
             d->activeCycles.load(), long(d->timeOffset), long(ec_DCtime), long(d->dcDelta), long(d->cycleTime) * 1000, d->wkc);
    printf("INFO : %s\r\n", b);
    robotkit::mtrace(robotkit::LOG_WARN, __FILE__, __LINE__, __func__, "%s", b);
  }
  EcDriverStaleReport();
  const int rc = EcDriverDiagnosis();
  const uint16_t n = staticsCounter++;
  if (period > 0 && n % period == 0) EcDriverPerformanceShow(d);
  EcDriverPopError(d, 1);
  EcDriverPopError(d, 2);
  return rc;
}

int EcDriverExit(ecat_driver_obj* d, int code) {
  const char* text;
  if (code >= 1) {
    text = EcDriverGetStatusCodeText(code);
    printf("[%s] RobotDiagnosis: ERROR: 0x%x, %s.\r\n", "EcDriverExit", unsigned(code), text);
    robotkit::mtrace(robotkit::LOG_ERROR, __FILE__, __LINE__, __func__, "Code 0x%x, %s.", unsigned(code), text);
    diag(code, 2, text);
    EcDriverDiagnosis();
  } else {
    code = -1;
    text = "No text found.";
  }
  printf("Exit status code = 0x%x, %s\r\n", unsigned(code), text);
  robotkit::mtrace(robotkit::LOG_ERROR, __FILE__, __LINE__, __func__, "Exit status code = 0x%x, %s.", unsigned(code), text);
  diag(code, 2, text);
  if (d) {
    d->inOp = 0;
    d->activeCycles = 0;
  }
  ecmSay(robotkit::LOG_ERROR, "Request init state");
  ec_slave[0].state = EC_STATE_INIT;
  ec_writestate(0);
  osal_usleep(1000000);
  ec_close();
  ecmSay(robotkit::LOG_ERROR, "Zelk EtherCAT socket close");
  if (rtThread) pthread_detach(rtThread);
  if (checkThread) pthread_detach(checkThread);
  rtThread = checkThread = 0;
  ecmPublishTaskState(2, "ECM start canceled.");
  return code;
}
