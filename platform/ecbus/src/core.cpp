// Globals, the shared-channel transaction, the error list, link query, OS helpers.
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "platform/ecbus/src/internal.h"
#include "platform/ecbus/src/port.h"

ec_slavet ec_slave[EC_MAXSLAVE];
int ec_slavecount = 0;
ec_groupt ec_group[EC_MAXGROUP];
int64 ec_DCtime = 0;
std::atomic<boolean> EcatError{0};

namespace ecbus {

Bus& bus() {
  static Bus b;
  return b;
}

int64_t monoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

static bool readCmd(uint8_t cmd) {
  return cmd == APRD || cmd == APRW || cmd == FPRD || cmd == FPRW || cmd == BRD || cmd == BRW || cmd == LRD ||
         cmd == LRW || cmd == ARMW || cmd == FRMW;
}

bool check_reply(const uint8_t* sent, size_t sentLen, const uint8_t* reply, size_t replyLen) {
  Datagram a[2 * EC_MAXSLAVE + 2], b[2 * EC_MAXSLAVE + 2];
  int na = 0, nb = 0;
  const int cap = 2 * EC_MAXSLAVE + 2;
  if (!parseFrame(sent, sentLen, a, cap, &na) || !parseFrame(reply, replyLen, b, cap, &nb)) return false;
  if (na != nb) return false;
  for (int i = 0; i < na; ++i) {
    if (a[i].cmd != b[i].cmd || a[i].idx != b[i].idx || a[i].len != b[i].len) return false;
  }
  return true;
}

int transact(uint8_t cmd, uint32_t addr, void* data, uint16_t len, int timeout_us) {
  Bus& B = bus();
  std::lock_guard<std::mutex> lk(B.mu);
  if (!B.shared) return EC_NOFRAME;
  if (len > kMaxDgData) return EC_NOFRAME;
  const int64_t deadline = monoNs() + int64_t(timeout_us > 0 ? timeout_us : 1) * 1000;
  FrameBuilder f;
  uint8_t rx[kMaxFrame];
  do {
    const uint8_t idx = B.nextIdx;
    B.nextIdx = uint8_t((B.nextIdx + 1) & 0x7f);
    f.start();
    const size_t off = f.add(cmd, idx, addr, data, len);
    const size_t flen = f.finish();
    if (!B.shared->send(f.buf, flen)) return EC_NOFRAME;
    const int64_t attemptEnd = std::min<int64_t>(deadline, monoNs() + int64_t(EC_TIMEOUTRET) * 1000);
    for (;;) {
      const int64_t left = attemptEnd - monoNs();
      const int n = B.shared->recv(rx, sizeof rx, left > 0 ? int(left / 1000) + 1 : 0);
      if (n < 0) return EC_NOFRAME;
      if (n == 0) {
        if (monoNs() >= attemptEnd) break;
        continue;
      }
      Datagram d[16];
      int nd = 0;
      if (!parseFrame(rx, size_t(n), d, 16, &nd) || nd < 1) {
        B.malformed++;
        continue;
      }
      if (d[0].idx != idx) {
        if (d[0].idx & kRtIndexBase) B.foreign++;
        else B.stale++;
        continue;
      }
      if (!check_reply(f.buf, flen, rx, size_t(n))) {
        B.malformed++;
        continue;
      }
      if (data && readCmd(cmd)) memcpy(data, rx + d[0].dataOff, len);
      (void)off;
      return d[0].wkc;
    }
  } while (monoNs() < deadline);
  return EC_NOFRAME;
}

// Bounded multi-producer list of error events; never blocks, the newest
// event is dropped (and counted) when it is full.
namespace {
constexpr size_t kErrCap = 64;
struct Cell {
  std::atomic<size_t> seq;
  ec_errort e;
};
struct ErrorList {
  Cell cells[kErrCap];
  std::atomic<size_t> head{0}, tail{0};
  ErrorList() {
    for (size_t i = 0; i < kErrCap; ++i) cells[i].seq.store(i, std::memory_order_relaxed);
  }
};
ErrorList& elist() {
  static ErrorList l;
  return l;
}
}  // namespace

void pushError(const ec_errort& e) {
  ErrorList& L = elist();
  size_t pos = L.tail.load(std::memory_order_relaxed);
  Cell* c;
  for (;;) {
    c = &L.cells[pos % kErrCap];
    const size_t seq = c->seq.load(std::memory_order_acquire);
    const intptr_t diff = intptr_t(seq) - intptr_t(pos);
    if (diff == 0) {
      if (L.tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (diff < 0) {
      bus().errorsDropped++;
      EcatError.store(1);
      return;
    } else {
      pos = L.tail.load(std::memory_order_relaxed);
    }
  }
  c->e = e;
  c->seq.store(pos + 1, std::memory_order_release);
  EcatError.store(1);
}

static bool popError(ec_errort* out) {
  ErrorList& L = elist();
  size_t pos = L.head.load(std::memory_order_relaxed);
  Cell* c;
  for (;;) {
    c = &L.cells[pos % kErrCap];
    const size_t seq = c->seq.load(std::memory_order_acquire);
    const intptr_t diff = intptr_t(seq) - intptr_t(pos + 1);
    if (diff == 0) {
      if (L.head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (diff < 0) {
      return false;
    } else {
      pos = L.head.load(std::memory_order_relaxed);
    }
  }
  *out = c->e;
  c->seq.store(pos + kErrCap, std::memory_order_release);
  return true;
}

static bool listEmpty() {
  ErrorList& L = elist();
  return L.head.load() == L.tail.load();
}

Stats stats() {
  Bus& B = bus();
  Stats s;
  s.malformed = B.malformed;
  s.stale = B.stale;
  s.foreign = B.foreign;
  s.errorsDropped = B.errorsDropped;
  return s;
}

static void resetTables() {
  memset(ec_slave, 0, sizeof ec_slave);
  memset(ec_group, 0, sizeof ec_group);
  ec_slavecount = 0;
  ec_DCtime = 0;
  Bus& B = bus();
  B.rtPending = -1;
  B.rtNext = 0;
  B.lastDc = 0;
  B.dcFrames = 0;
  B.pdState = 0;
  B.pdDcDiff = 0;
  B.rtLen = 0;
  B.rtPdCount = 0;
  B.rtPerSlave = false;
  for (auto& f : B.pdOk) f.store(0, std::memory_order_relaxed);
}

int init_memory(FrameHandler handler) {
  ec_close();
  Bus& B = bus();
  resetTables();
  std::lock_guard<std::mutex> lk(B.mu);
  B.shared = openMemory(handler);
  B.rt = openMemory(handler);
  return 1;
}

}  // namespace ecbus

using namespace ecbus;

int ec_init(const char* ifname) {
  ec_close();
  Bus& B = bus();
  resetTables();
  std::string err;
  auto s = openRaw(ifname ? ifname : "", false, &err);
  auto r = s ? openRaw(ifname, true, &err) : nullptr;
  if (!s || !r) {
    fprintf(stderr, "ec_init %s: %s\n", ifname ? ifname : "", err.c_str());
    return 0;
  }
  std::lock_guard<std::mutex> lk(B.mu);
  B.shared = std::move(s);
  B.rt = std::move(r);
  return 1;
}

void ec_close(void) {
  Bus& B = bus();
  std::lock_guard<std::mutex> lk(B.mu);
  B.shared.reset();
  B.rt.reset();
}

int ec_FPRD(uint16 ADP, uint16 ADO, uint16 length, void* data, int timeout) {
  return transact(FPRD, uint32_t(ADP) | (uint32_t(ADO) << 16), data, length, timeout);
}
int ec_FPWR(uint16 ADP, uint16 ADO, uint16 length, const void* data, int timeout) {
  return transact(FPWR, uint32_t(ADP) | (uint32_t(ADO) << 16), const_cast<void*>(data), length, timeout);
}
int ec_APRD(uint16 ADP, uint16 ADO, uint16 length, void* data, int timeout) {
  return transact(APRD, uint32_t(ADP) | (uint32_t(ADO) << 16), data, length, timeout);
}
int ec_APWR(uint16 ADP, uint16 ADO, uint16 length, const void* data, int timeout) {
  return transact(APWR, uint32_t(ADP) | (uint32_t(ADO) << 16), const_cast<void*>(data), length, timeout);
}
int ec_BRD(uint16 ADP, uint16 ADO, uint16 length, void* data, int timeout) {
  return transact(BRD, uint32_t(ADP) | (uint32_t(ADO) << 16), data, length, timeout);
}
int ec_BWR(uint16 ADP, uint16 ADO, uint16 length, const void* data, int timeout) {
  return transact(BWR, uint32_t(ADP) | (uint32_t(ADO) << 16), const_cast<void*>(data), length, timeout);
}

void ec_packeterror(uint16 Slave, uint16 Index, uint8 SubIdx, uint16 ErrorCode) {
  ec_errort e{};
  e.Time = osal_current_time();
  e.Signal = 1;
  e.Slave = Slave;
  e.Index = Index;
  e.SubIdx = SubIdx;
  e.Etype = EC_ERR_TYPE_PACKET_ERROR;
  e.ErrorCode = ErrorCode;
  pushError(e);
}

boolean ec_poperror(ec_errort* Ec) {
  const bool ok = popError(Ec);
  if (listEmpty()) EcatError.store(0);
  return ok;
}

boolean ec_iserror(void) { return !listEmpty(); }

const char* ec_sdoerror2string(uint32 code) {
  switch (code) {
    case 0x05030000: return "Toggle bit not changed";
    case 0x05040000: return "SDO protocol timeout";
    case 0x05040001: return "Client/Server command specifier not valid or unknown";
    case 0x05040005: return "Out of memory";
    case 0x06010000: return "Unsupported access to an object";
    case 0x06010001: return "Attempt to read to a write only object";
    case 0x06010002: return "Attempt to write to a read only object";
    case 0x06020000: return "The object does not exist in the object directory";
    case 0x06040041: return "The object can not be mapped into the PDO";
    case 0x06040042: return "The number and length of the objects to be mapped would exceed the PDO length";
    case 0x06070010: return "Data type does not match, length of service parameter does not match";
    case 0x06070012: return "Data type does not match, length of service parameter too high";
    case 0x06070013: return "Data type does not match, length of service parameter too low";
    case 0x06090011: return "Subindex does not exist";
    case 0x06090030: return "Value range of parameter exceeded";
    case 0x08000000: return "General error";
    case 0x08000020: return "Data cannot be transferred or stored to the application";
    case 0x08000022: return "Data cannot be transferred because of the present device state";
    default: return "Unknown abort code";
  }
}

const char* ec_ALstatuscode2string(uint16 c) {
  switch (c) {
    case 0x0000: return "No error";
    case 0x0001: return "Unspecified error";
    case 0x0002: return "No memory";
    case 0x0011: return "Invalid requested state change";
    case 0x0012: return "Unknown requested state";
    case 0x0013: return "Bootstrap not supported";
    case 0x0014: return "No valid firmware";
    case 0x0015: return "Invalid mailbox configuration (BOOT state)";
    case 0x0016: return "Invalid mailbox configuration (PRE-OP state)";
    case 0x0017: return "Invalid sync manager configuration";
    case 0x0018: return "No valid inputs available";
    case 0x0019: return "No valid outputs";
    case 0x001A: return "Synchronization error";
    case 0x001B: return "Sync manager watchdog";
    case 0x001C: return "Invalid sync manager types";
    case 0x001D: return "Invalid output configuration";
    case 0x001E: return "Invalid input configuration";
    case 0x001F: return "Invalid watchdog configuration";
    case 0x0020: return "Slave needs cold start";
    case 0x0021: return "Slave needs INIT";
    case 0x0022: return "Slave needs PRE-OP";
    case 0x0023: return "Slave needs SAFE-OP";
    case 0x0024: return "Invalid input mapping";
    case 0x0025: return "Invalid output mapping";
    case 0x0026: return "Inconsistent settings";
    case 0x0027: return "Free-run not supported";
    case 0x0028: return "Synchronization not supported";
    case 0x0029: return "Free-run needs 3-buffer mode";
    case 0x002A: return "Background watchdog";
    case 0x002B: return "No valid inputs and outputs";
    case 0x002C: return "Fatal sync error";
    case 0x002D: return "No sync error";
    case 0x0030: return "Invalid DC SYNC configuration";
    case 0x0031: return "Invalid DC latch configuration";
    case 0x0032: return "PLL error";
    case 0x0033: return "DC sync IO error";
    case 0x0034: return "DC sync timeout error";
    case 0x0035: return "DC invalid sync cycle time";
    case 0x0036: return "DC invalid SYNC0 cycle time";
    case 0x0037: return "DC invalid SYNC1 cycle time";
    case 0x0050: return "EEPROM no access";
    case 0x0051: return "EEPROM error";
    case 0x0060: return "Slave restarted locally";
    default: return "Unknown AL status code";
  }
}

const char* ec_elist2string(void) {
  thread_local char buf[256];
  ec_errort e;
  if (!ec_poperror(&e)) {
    buf[0] = 0;
    return buf;
  }
  const double t = e.Time.sec + e.Time.usec / 1e6;
  switch (e.Etype) {
    case EC_ERR_TYPE_SDO_ERROR:
      snprintf(buf, sizeof buf, "Time:%12.3f SDO slave:%d index:%4.4x.%2.2x error:%8.8x %s\n", t, e.Slave, e.Index,
               e.SubIdx, uint32_t(e.AbortCode), ec_sdoerror2string(uint32_t(e.AbortCode)));
      break;
    case EC_ERR_TYPE_EMERGENCY:
      snprintf(buf, sizeof buf, "Time:%12.3f EMERGENCY slave:%d error:%4.4x\n", t, e.Slave, e.ErrorCode);
      break;
    case EC_ERR_TYPE_MBX_ERROR:
      snprintf(buf, sizeof buf, "Time:%12.3f MBX slave:%d error:%4.4x\n", t, e.Slave, e.ErrorCode);
      break;
    default:
      snprintf(buf, sizeof buf, "Time:%12.3f PACKET slave:%d index:%d.%d error:%d\n", t, e.Slave, e.Index, e.SubIdx,
               e.ErrorCode);
  }
  return buf;
}

ec_link_state ec_linkstate(const char* ifname) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return EC_LINK_FAILED;
  ethtool_value ev{};
  ev.cmd = ETHTOOL_GLINK;
  ifreq ifr{};
  strncpy(ifr.ifr_name, ifname ? ifname : "", IFNAMSIZ - 1);
  ifr.ifr_data = reinterpret_cast<char*>(&ev);
  const int r = ioctl(fd, SIOCETHTOOL, &ifr);
  close(fd);
  if (r != 0) return EC_LINK_FAILED;
  return ev.data ? EC_LINK_UP : EC_LINK_DOWN;
}

int osal_usleep(uint32 usec) {
  timespec ts{time_t(usec / 1000000), long(usec % 1000000) * 1000L};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
  return 0;
}

ec_timet osal_current_time(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ec_timet{uint32(ts.tv_sec), uint32(ts.tv_nsec / 1000)};
}

void osal_time_diff(ec_timet* start, ec_timet* end, ec_timet* diff) {
  if (end->usec < start->usec) {
    diff->sec = end->sec - start->sec - 1;
    diff->usec = end->usec + 1000000 - start->usec;
  } else {
    diff->sec = end->sec - start->sec;
    diff->usec = end->usec - start->usec;
  }
}

typedef void* (*ThreadFn)(void*);

int osal_thread_create(void* thandle, int stacksize, void* func, void* param) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stacksize > 0) pthread_attr_setstacksize(&attr, size_t(stacksize) < size_t(PTHREAD_STACK_MIN) ? size_t(PTHREAD_STACK_MIN) : size_t(stacksize));
  const int r = pthread_create(static_cast<pthread_t*>(thandle), &attr, reinterpret_cast<ThreadFn>(func), param);
  pthread_attr_destroy(&attr);
  return r == 0 ? 1 : 0;
}

int osal_thread_create_rt(void* thandle, int stacksize, void* func, void* param) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stacksize > 0) pthread_attr_setstacksize(&attr, size_t(stacksize) < size_t(PTHREAD_STACK_MIN) ? size_t(PTHREAD_STACK_MIN) : size_t(stacksize));
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
  sched_param sp{};
  sp.sched_priority = 1;
  pthread_attr_setschedparam(&attr, &sp);
  int r = pthread_create(static_cast<pthread_t*>(thandle), &attr, reinterpret_cast<ThreadFn>(func), param);
  if (r != 0) {
    // No real-time scheduling here (no privilege or no RT budget): run normally.
    fprintf(stderr, "WARN : real-time scheduling refused (%s), thread runs at normal priority\n", strerror(r));
    pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
    r = pthread_create(static_cast<pthread_t*>(thandle), &attr, reinterpret_cast<ThreadFn>(func), param);
  }
  pthread_attr_destroy(&attr);
  return r == 0 ? 1 : 0;
}
