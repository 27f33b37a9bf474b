// Scan, SII, states, mapping, reconfiguration, recovery and distributed clocks.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <mutex>

#include "platform/ecbus/src/internal.h"
#include "platform/ecbus/src/sii.h"

using namespace ecbus;

namespace {

constexpr uint16_t kNodeBase = 0x1000;
constexpr int kSiiCache = kSiiSize;

struct SiiCache {
  uint8_t data[kSiiCache];
  uint8_t valid[kSiiCache / 2];  // per word
};
SiiCache g_sii[EC_MAXSLAVE];
std::mutex g_siiMu;

int ftimeout() { return EC_TIMEOUTRET * 3; }

uint16_t rd16le(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// Reads one 4-byte chunk of the slave's EEPROM at word address `word`.
bool siiReadChunk(uint16_t configadr, uint16_t word, uint8_t out[8], int* got) {
  uint8_t cmd[6] = {0x00, 0x01, uint8_t(word), uint8_t(word >> 8), 0, 0};
  if (ec_FPWR(configadr, 0x0502, 6, cmd, ftimeout()) <= 0) return false;
  const int64_t end = monoNs() + 20'000'000;
  uint16_t st = 0;
  do {
    uint8_t s[2];
    if (ec_FPRD(configadr, 0x0502, 2, s, ftimeout()) <= 0) return false;
    st = rd16le(s);
    if (!(st & 0x8000)) break;
    osal_usleep(20);
  } while (monoNs() < end);
  if (st & 0x8000) return false;
  if (st & 0x6000) return false;  // command or device error
  const int n = (st & 0x0040) ? 8 : 4;
  if (ec_FPRD(configadr, 0x0508, uint16_t(n), out, ftimeout()) <= 0) return false;
  *got = n;
  return true;
}

void siiInvalidate(uint16_t slave) {
  std::lock_guard<std::mutex> lk(g_siiMu);
  memset(g_sii[slave].valid, 0, sizeof g_sii[slave].valid);
}

// The slave's EEPROM through the master's cached access.
SiiReader siiOf(uint16_t slave) {
  return [slave](uint16_t address) { return ec_siigetbyte(slave, address); };
}

void writeSM(uint16_t slave, int n) {
  const ec_smt& sm = ec_slave[slave].SM[n];
  uint8_t b[8];
  b[0] = uint8_t(sm.StartAddr);
  b[1] = uint8_t(sm.StartAddr >> 8);
  b[2] = uint8_t(sm.SMlength);
  b[3] = uint8_t(sm.SMlength >> 8);
  b[4] = uint8_t(sm.SMflags);
  b[5] = 0;
  b[6] = uint8_t(sm.SMflags >> 16);
  b[7] = 0;
  ec_FPWR(ec_slave[slave].configadr, uint16_t(0x0800 + 8 * n), 8, b, ftimeout());
}

void writeFMMU(uint16_t slave, int n) {
  const ec_fmmut& f = ec_slave[slave].FMMU[n];
  uint8_t b[16] = {};
  wr32(b, f.LogStart);
  wr16(b + 4, f.LogLength);
  b[6] = f.LogStartbit;
  b[7] = f.LogEndbit;
  wr16(b + 8, f.PhysStart);
  b[10] = f.PhysStartBit;
  b[11] = f.FMMUtype;
  b[12] = f.FMMUactive;
  ec_FPWR(ec_slave[slave].configadr, uint16_t(0x0600 + 16 * n), 16, b, ftimeout());
}

void setupMailbox(uint16_t slave) {
  ec_slavet& s = ec_slave[slave];
  if (s.mbx_l == 0) return;
  s.SM[0] = ec_smt{s.mbx_wo, s.mbx_l, 0x00010026u};
  s.SM[1] = ec_smt{s.mbx_ro, s.mbx_rl, 0x00010022u};
  s.SMtype[0] = 1;
  s.SMtype[1] = 2;
  writeSM(slave, 0);
  writeSM(slave, 1);
}

void requestState(uint16_t slave, uint16_t state) {
  uint8_t b[2] = {uint8_t(state), uint8_t(state >> 8)};
  ec_FPWR(ec_slave[slave].configadr, 0x0120, 2, b, ftimeout());
}

// Reads the slave's identity, ports, mailbox and name from the bus.
void readSlaveInfo(uint16_t i) {
  ec_slavet& s = ec_slave[i];
  uint8_t b[10] = {};
  if (ec_FPRD(s.configadr, 0x0000, 10, b, ftimeout()) > 0) {
    s.Itype = b[0];
    s.hasdc = (rd16le(b + 8) & 0x0004) ? 1 : 0;
  }
  uint8_t al[2] = {};
  if (ec_FPRD(s.configadr, 0x0012, 2, al, ftimeout()) > 0) s.aliasadr = rd16le(al);
  uint8_t dl[2] = {};
  if (ec_FPRD(s.configadr, 0x0110, 2, dl, ftimeout()) > 0) {
    const uint16_t st = rd16le(dl);
    s.activeports = 0;
    for (int p = 0; p < 4; ++p)
      if (st & (1u << (9 + 2 * p))) s.activeports |= uint8_t(1u << p);
    s.topology = uint8_t(__builtin_popcount(s.activeports));
  }
  if (siiSlaveInfo(siiOf(i), s)) {
    if (s.blockLRW) ec_slave[0].blockLRW++;
    ec_slave[0].Ebuscurrent = int16_t(ec_slave[0].Ebuscurrent + s.Ebuscurrent);
  }
}

// Bits of the PDOs assigned through CoE; false when the slave does not answer.
bool coeBits(uint16_t slave, uint16_t assign, uint32_t* bits) {
  *bits = 0;
  uint8_t n = 0;
  int sz = 1;
  if (ec_SDOread(slave, assign, 0, FALSE, &sz, &n, EC_TIMEOUTRXM) <= 0) return false;
  for (uint8_t k = 1; k <= n; ++k) {
    uint16_t pdo = 0;
    sz = 2;
    if (ec_SDOread(slave, assign, k, FALSE, &sz, &pdo, EC_TIMEOUTRXM) <= 0) return false;
    if (pdo == 0) continue;
    uint8_t entries = 0;
    sz = 1;
    if (ec_SDOread(slave, pdo, 0, FALSE, &sz, &entries, EC_TIMEOUTRXM) <= 0) return false;
    for (uint8_t e = 1; e <= entries; ++e) {
      uint32_t m = 0;
      sz = 4;
      if (ec_SDOread(slave, pdo, e, FALSE, &sz, &m, EC_TIMEOUTRXM) <= 0) return false;
      *bits += m & 0xff;
    }
  }
  return true;
}

void programPd(uint16_t i) {
  ec_slavet& s = ec_slave[i];
  if (s.SM[2].StartAddr) {
    s.SM[2].SMlength = uint16_t(s.Obytes);
    s.SM[2].SMflags = (s.SM[2].SMflags & 0xffu) | (s.Obytes ? 0x10000u : 0u);
    if ((s.SM[2].SMflags & 0xff) == 0) s.SM[2].SMflags |= 0x64;
    writeSM(i, 2);
  }
  if (s.SM[3].StartAddr) {
    s.SM[3].SMlength = uint16_t(s.Ibytes);
    s.SM[3].SMflags = (s.SM[3].SMflags & 0xffu) | (s.Ibytes ? 0x10000u : 0u);
    if ((s.SM[3].SMflags & 0xff) == 0) s.SM[3].SMflags |= 0x20;
    writeSM(i, 3);
  }
  writeFMMU(i, 0);
  writeFMMU(i, 1);
}

int64_t masterTimeNs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (int64_t(ts.tv_sec) - 946684800LL) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int16 ec_siifind(uint16 slave, uint16 cat) { return siiFind(siiOf(slave), cat); }

uint8 ec_siigetbyte(uint16 slave, uint16 address) {
  if (slave < 1 || slave > ec_slavecount || ec_slave[slave].configadr == 0 || address >= kSiiCache) return 0xff;
  const uint16_t word = address / 2;
  {
    std::lock_guard<std::mutex> lk(g_siiMu);
    if (g_sii[slave].valid[word]) return g_sii[slave].data[address];
  }
  uint8_t chunk[8];
  int got = 0;
  if (!siiReadChunk(ec_slave[slave].configadr, word, chunk, &got)) return 0xff;
  std::lock_guard<std::mutex> lk(g_siiMu);
  for (int k = 0; k < got && word * 2 + k < kSiiCache; ++k) g_sii[slave].data[word * 2 + k] = chunk[k];
  for (int w = 0; w < got / 2 && word + w < kSiiCache / 2; ++w) g_sii[slave].valid[word + w] = 1;
  return g_sii[slave].data[address];
}

int ec_config_init(uint8 usetable) {
  (void)usetable;
  for (int i = 0; i < EC_MAXSLAVE; ++i) {
    auto hook = ec_slave[i].PO2SOconfig;
    memset(&ec_slave[i], 0, sizeof ec_slave[i]);
    ec_slave[i].PO2SOconfig = hook;
    siiInvalidate(uint16_t(i));
  }
  memset(ec_group, 0, sizeof ec_group);
  ec_slavecount = 0;
  uint8_t w[2] = {};
  int n = ec_BRD(0, 0x0000, 2, w, EC_TIMEOUTRET * 3);
  if (n <= 0) return 0;
  if (n >= EC_MAXSLAVE) {
    ec_packeterror(0, 0, 0, 1);  // too many slaves for the table
    n = EC_MAXSLAVE - 1;
  }
  // Everyone back to INIT with no FMMU, no SM and no SYNC.
  uint8_t init[2] = {EC_STATE_INIT | EC_STATE_ACK, 0};
  ec_BWR(0, 0x0120, 2, init, EC_TIMEOUTRET * 3);
  uint8_t zero[256] = {};
  ec_BWR(0, 0x0600, 64, zero, EC_TIMEOUTRET * 3);
  ec_BWR(0, 0x0800, 64, zero, EC_TIMEOUTRET * 3);
  ec_BWR(0, 0x0981, 1, zero, EC_TIMEOUTRET * 3);
  for (int i = 1; i <= n; ++i) {
    const uint16_t adr = uint16_t(kNodeBase + i);
    uint8_t a[2] = {uint8_t(adr), uint8_t(adr >> 8)};
    if (ec_APWR(uint16_t(1 - i), 0x0010, 2, a, EC_TIMEOUTRET * 3) <= 0) {
      n = i - 1;
      break;
    }
    ec_slave[i].configadr = adr;
    ec_slave[i].parent = uint16_t(i - 1);
    ec_slave[i].parentport = i > 1 ? 1 : 0;
    ec_slave[i].entryport = 0;
    ec_slave[i].group = 0;
  }
  ec_slavecount = n;
  for (int i = 1; i <= n; ++i) {
    readSlaveInfo(uint16_t(i));
    setupMailbox(uint16_t(i));
    ec_slave[i].mbx_cnt = 0;
    requestState(uint16_t(i), EC_STATE_PRE_OP);
  }
  return n;
}

int ec_readstate(void) {
  int lowest = 0xff;
  for (int i = 1; i <= ec_slavecount; ++i) {
    uint8_t b[6] = {};
    if (ec_FPRD(ec_slave[i].configadr, 0x0130, 6, b, EC_TIMEOUTRET) > 0) {
      ec_slave[i].state = rd16le(b);
      ec_slave[i].ALstatuscode = rd16le(b + 4);
    } else {
      ec_slave[i].state = EC_STATE_NONE;
      ec_slave[i].ALstatuscode = 0;
    }
    lowest = std::min(lowest, ec_slave[i].state & 0x0f);
  }
  if (lowest == 0xff) lowest = 0;
  ec_slave[0].state = uint16_t(lowest);
  return lowest;
}

int ec_writestate(uint16 slave) {
  if (slave == 0) {
    uint8_t b[2] = {uint8_t(ec_slave[0].state), uint8_t(ec_slave[0].state >> 8)};
    return ec_BWR(0, 0x0120, 2, b, EC_TIMEOUTRET * 3);
  }
  if (slave > ec_slavecount) return 0;
  uint8_t b[2] = {uint8_t(ec_slave[slave].state), uint8_t(ec_slave[slave].state >> 8)};
  return ec_FPWR(ec_slave[slave].configadr, 0x0120, 2, b, EC_TIMEOUTRET * 3);
}

uint16 ec_statecheck(uint16 slave, uint16 reqstate, int timeout) {
  if (slave > ec_slavecount) return 0;
  const int64_t end = monoNs() + int64_t(timeout) * 1000;
  uint16_t state = 0;
  do {
    if (slave == 0) {
      uint8_t b[2] = {};
      const int wkc = ec_BRD(0, 0x0130, 2, b, EC_TIMEOUTRET);
      state = wkc == ec_slavecount && wkc > 0 ? uint16_t(rd16le(b) & 0x1f) : 0;
      ec_slave[0].state = state;
    } else {
      uint8_t b[6] = {};
      if (ec_FPRD(ec_slave[slave].configadr, 0x0130, 6, b, EC_TIMEOUTRET) > 0) {
        state = uint16_t(rd16le(b) & 0x1f);
        ec_slave[slave].ALstatuscode = rd16le(b + 4);
      } else {
        state = 0;
      }
      ec_slave[slave].state = state;
    }
    if (state == reqstate) break;
    if (monoNs() >= end) break;
    osal_usleep(1000);
  } while (monoNs() < end);
  return state;
}

int ec_config_overlap_map_size(void* pIOmap, size_t size) {
  uint8_t* io = static_cast<uint8_t*>(pIOmap);
  uint32_t ototal = 0, itotal = 0, logical = 0;
  uint16_t owkc = 0, iwkc = 0;
  int block = 0;
  for (int i = 1; i <= ec_slavecount; ++i) {
    ec_slavet& s = ec_slave[i];
    if (s.PO2SOconfig) s.PO2SOconfig(uint16_t(i));
    uint32_t obits = 0, ibits = 0;
    const bool coe = (s.mbx_proto & 0x04) && s.mbx_l > 0;
    if (!(coe && coeBits(uint16_t(i), 0x1C12, &obits) && coeBits(uint16_t(i), 0x1C13, &ibits))) {
      obits = siiBits(siiOf(uint16_t(i)), 51);
      ibits = siiBits(siiOf(uint16_t(i)), 50);
    }
    s.Obits = uint16_t(obits);
    s.Ibits = uint16_t(ibits);
    s.Obytes = (obits + 7) / 8;
    s.Ibytes = (ibits + 7) / 8;
    s.logstart = logical;
    logical += std::max(s.Obytes, s.Ibytes);
    ototal += s.Obytes;
    itotal += s.Ibytes;
    if (s.Obytes) owkc++;
    if (s.Ibytes) iwkc++;
    if (s.blockLRW) block++;
  }
  const uint32_t maxLogical = block ? 720 : 1452;
  if (ototal + itotal > size || logical > maxLogical) {
    fprintf(stderr, "ec_config_overlap_map: process image of %u bytes (%u on the wire) does not fit %zu\n",
            ototal + itotal, logical, size);
    ec_packeterror(0, 0, 0, 2);
    return 0;
  }
  memset(io, 0, ototal + itotal);
  uint32_t oofs = 0, iofs = 0;
  for (int i = 1; i <= ec_slavecount; ++i) {
    ec_slavet& s = ec_slave[i];
    s.outputs = s.Obytes ? io + oofs : nullptr;
    s.inputs = s.Ibytes ? io + ototal + iofs : nullptr;
    oofs += s.Obytes;
    iofs += s.Ibytes;
    s.FMMU[0] = ec_fmmut{s.logstart, uint16_t(s.Obytes), 0, 7, s.SM[2].StartAddr, 0, 2, uint8_t(s.Obytes ? 1 : 0)};
    s.FMMU[1] = ec_fmmut{s.logstart, uint16_t(s.Ibytes), 0, 7, s.SM[3].StartAddr, 0, 1, uint8_t(s.Ibytes ? 1 : 0)};
    programPd(uint16_t(i));
    requestState(uint16_t(i), EC_STATE_SAFE_OP);
  }
  ec_slave[0].outputs = io;
  ec_slave[0].Obytes = ototal;
  ec_slave[0].inputs = io + ototal;
  ec_slave[0].Ibytes = itotal;
  ec_group[0].logstartaddr = 0;
  ec_group[0].outputs = io;
  ec_group[0].Obytes = ototal;
  ec_group[0].inputs = io + ototal;
  ec_group[0].Ibytes = itotal;
  ec_group[0].logsize = logical;
  ec_group[0].outputsWKC = owkc;
  ec_group[0].inputsWKC = iwkc;
  ec_group[0].blockLRW = uint8_t(block);
  ec_group[0].nsegments = 1;
  bus().iomap = io;
  return int(ototal + itotal);
}

int ec_config_overlap_map(void* pIOmap) { return ec_config_overlap_map_size(pIOmap, 4096); }

int ec_reconfig_slave(uint16 slave, int timeout) {
  if (slave < 1 || slave > ec_slavecount) return 0;
  requestState(slave, EC_STATE_INIT | EC_STATE_ACK);
  if (ec_statecheck(slave, EC_STATE_INIT, timeout) != EC_STATE_INIT) return 0;
  uint8_t zero[64] = {};
  ec_FPWR(ec_slave[slave].configadr, 0x0600, 64, zero, ftimeout());
  setupMailbox(slave);
  requestState(slave, EC_STATE_PRE_OP);
  if (ec_statecheck(slave, EC_STATE_PRE_OP, timeout) != EC_STATE_PRE_OP) return int(ec_slave[slave].state);
  if (ec_slave[slave].PO2SOconfig) ec_slave[slave].PO2SOconfig(slave);
  programPd(slave);
  requestState(slave, EC_STATE_SAFE_OP);
  return ec_statecheck(slave, EC_STATE_SAFE_OP, timeout);
}

int ec_recover_slave(uint16 slave, int timeout) {
  if (slave < 1 || slave > ec_slavecount) return 0;
  const uint16_t adp = uint16_t(1 - int(slave));
  uint8_t b[2] = {};
  if (ec_APRD(adp, 0x0010, 2, b, timeout > EC_TIMEOUTRET ? timeout : EC_TIMEOUTRET) <= 0) return 0;
  const uint16_t now = rd16le(b);
  if (now == ec_slave[slave].configadr) return 1;
  if (now != 0) return 0;
  uint8_t a[2] = {uint8_t(ec_slave[slave].configadr), uint8_t(ec_slave[slave].configadr >> 8)};
  if (ec_APWR(adp, 0x0010, 2, a, EC_TIMEOUTRET) <= 0) return 0;
  // The same device must be back at that place.
  siiInvalidate(slave);
  const uint32_t man = siiDword(siiOf(slave), 0x08), id = siiDword(siiOf(slave), 0x0A);
  if (man != ec_slave[slave].eep_man || id != ec_slave[slave].eep_id) {
    uint8_t z[2] = {};
    ec_APWR(adp, 0x0010, 2, z, EC_TIMEOUTRET);
    return 0;
  }
  setupMailbox(slave);
  ec_slave[slave].mbx_cnt = 0;
  return 1;
}

boolean ec_configdc(void) {
  ec_slave[0].hasdc = 0;
  ec_group[0].hasdc = 0;
  const int64_t mt = masterTimeNs();
  uint8_t t[4];
  wr32(t, uint32_t(mt));
  ec_BWR(0, 0x0900, 4, t, EC_TIMEOUTRET * 3);  // latch the port receive times
  int prev = 0;
  for (int i = 1; i <= ec_slavecount; ++i) {
    ec_slavet& s = ec_slave[i];
    s.DCnext = 0;
    s.DCprevious = 0;
    if (!s.hasdc) continue;
    uint8_t rt[16] = {};
    uint8_t rx[8] = {};
    ec_FPRD(s.configadr, 0x0900, 16, rt, ftimeout());
    ec_FPRD(s.configadr, 0x0918, 8, rx, ftimeout());
    s.DCrtA = int32_t(rd32(rt));
    s.DCrtB = int32_t(rd32(rt + 4));
    s.DCrtC = int32_t(rd32(rt + 8));
    s.DCrtD = int32_t(rd32(rt + 12));
    if (!prev) {
      ec_slave[0].hasdc = 1;
      ec_group[0].hasdc = 1;
      ec_group[0].DCnext = uint16_t(i);
      s.pdelay = 0;
    } else {
      ec_slavet& p = ec_slave[prev];
      // Loop time at the parent minus that of everything behind this slave,
      // halved: the way to this slave and back.
      const int32_t dparent = int32_t(uint32_t(p.DCrtB) - uint32_t(p.DCrtA));
      const int32_t dchild = (s.activeports & 0x02) ? int32_t(uint32_t(s.DCrtB) - uint32_t(s.DCrtA)) : 0;
      s.pdelay = p.pdelay + (dparent - dchild) / 2;
      s.DCprevious = uint16_t(prev);
      p.DCnext = uint16_t(i);
    }
    const int64_t offset = mt - int64_t(rd64(rx));
    uint8_t o[8];
    wr64(o, uint64_t(offset));
    ec_FPWR(s.configadr, 0x0920, 8, o, ftimeout());
    uint8_t d[4];
    wr32(d, uint32_t(s.pdelay));
    ec_FPWR(s.configadr, 0x0928, 4, d, ftimeout());
    prev = i;
  }
  return ec_slave[0].hasdc;
}

static void dcsync(uint16 slave, boolean act, uint32 c0, uint32 c1, int32 shift, uint8_t activation) {
  if (slave < 1 || slave > ec_slavecount) return;
  ec_slavet& s = ec_slave[slave];
  uint8_t z = 0;
  ec_FPWR(s.configadr, 0x0981, 1, &z, ftimeout());
  uint8_t b[8] = {};
  ec_FPRD(s.configadr, 0x0910, 8, b, ftimeout());
  const int64_t now = int64_t(rd64(b));
  const int64_t period = int64_t(c0) + int64_t(c1);
  // First pulse 100 ms ahead, on a whole cycle, then the shift.
  int64_t start = now + 100000000LL;
  if (period > 0) start = (start / period) * period + period + shift;
  uint8_t st[8];
  wr64(st, uint64_t(start));
  ec_FPWR(s.configadr, 0x0990, 8, st, ftimeout());
  uint8_t c[8];
  wr32(c, c0);
  wr32(c + 4, c1);
  ec_FPWR(s.configadr, 0x09A0, 8, c, ftimeout());
  const uint8_t a = act ? activation : 0;
  ec_FPWR(s.configadr, 0x0981, 1, &a, ftimeout());
  s.DCactive = act;
  s.DCshift = shift;
  s.DCcycle = int32_t(period);
}

void ec_dcsync0(uint16 slave, boolean act, uint32 CyclTime, int32 CyclShift) {
  dcsync(slave, act, CyclTime, 0, CyclShift, 0x03);
}

void ec_dcsync01(uint16 slave, boolean act, uint32 CyclTime0, uint32 CyclTime1, int32 CyclShift) {
  dcsync(slave, act, CyclTime0, CyclTime1, CyclShift, 0x07);
}
