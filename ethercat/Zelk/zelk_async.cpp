// Side channel, register items and answer table of the joint boards.
#include "ethercat/Zelk/zelk_async.h"
#include "ethercat/src/ecm_driver.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "platform/ecbus/ecbus.h"
#include "robotkit/mtrace.h"

volatile uint8_t clear_encoder_switch = 0;

struct ZelkModule {
  uint8_t instance;
  uint16_t items;
  const ZelkItem* table;
  ZelkHook hook;
};

namespace {
EcAsyncService EcAsyncAdditionSrv, EcAsyncPdoByPassSrv, EcAsyncRergisterSrv;
EcBypassHook bypassWrite = nullptr, bypassRead = nullptr;
HashTable ZelkAsyncHash;
std::vector<uint8_t> MotorAdditionStatistics, EcatAdditionStatistics, EcatSlaveStatistics;
int motorCount = 0, slaveCount = 0;
unsigned perfCalls = 0;

struct ZelkAdditionProtocol {
  uint8_t code, stage, ready, request, zero[2], echo;
  uint16_t answer;
} protocol[20];

int ZelKAsyncAdditionIDNHook(uint16_t code, uint8_t flag, uint8_t type, uint32_t key, uint32_t length, void* buffer,
                             uint8_t index, uint8_t slot, int kind);
int ZelKAsyncRegisterIDNHook(uint16_t code, uint8_t flag, uint8_t type, uint32_t key, uint32_t length, void* buffer,
                             uint8_t index, uint8_t slot, int kind);

const ZelkItem motorItems[] = {{1, 3, 2, 0x80}, {1, 3, 2, 0x81}};
const ZelkItem ecatItems[] = {{1, 3, 2, 0x82}, {1, 3, 2, 0x83}, {1, 3, 2, 0x84}, {1, 3, 2, 0x85}, {1, 3, 2, 0x86}};
const ZelkItem registerItems[] = {{0, 1, 20, 0x87}, {1, 1, 20, 0x88}};
const ZelkModule ZelkMotorAdditionModule{0, 2, motorItems, ZelKAsyncAdditionIDNHook};
const ZelkModule ZelkEcatAdditionModule{0, 5, ecatItems, ZelKAsyncAdditionIDNHook};
const ZelkModule ZelkRegisterModule{0, 2, registerItems, ZelKAsyncRegisterIDNHook};

int ZelKAsyncAdditionIDNHook(uint16_t code, uint8_t flag, uint8_t type, uint32_t key, uint32_t length, void* buffer,
                             uint8_t index, uint8_t slot, int kind) {
  (void)code;
  (void)length;
  (void)slot;
  IdnNode n;
  if (!HashTableFind(&ZelkAsyncHash, key, &n)) {
    static EcmRate rate;
    if (rate.allow()) {
      printf("No hash node found with instance=%d\r\n", int(key >> 16));
      robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, __func__, "No hash node found with instance=%d",
                       int(key >> 16));
    }
    return -1;
  }
  const ZelkItem& it = n.module->table[n.item];
  if (it.channel != 3) return 0;
  if (flag == 1 && (kind == 1 || kind == 2)) {
    EcAsyncRequest r{};
    r.target = index + 1;
    r.buffer = buffer;
    if (type == 1) {
      r.write = 1;
      r.writeEnable = 1;
      r.address = 14;
      r.length = 3;
      EcAsyncAdditionSrv.request(&r);
    } else if (type == 0) {
      r.address = 15;
      r.length = 3;
      EcAsyncAdditionSrv.request(&r);
    } else if (type == 2) {
      memcpy(buffer, n.data, it.size);
    }
  } else if (flag == 0 && type == 2) {
    memcpy(n.data, buffer, it.size);
  }
  return 0;
}

int ZelKAsyncRegisterIDNHook(uint16_t code, uint8_t flag, uint8_t type, uint32_t key, uint32_t length, void* buffer,
                             uint8_t index, uint8_t slot, int kind) {
  (void)type;
  (void)slot;
  (void)kind;
  IdnNode n;
  if (!HashTableFind(&ZelkAsyncHash, key, &n)) {
    static EcmRate rate;
    if (rate.allow()) {
      printf("No hash node found with instance=%d\r\n", int(key >> 16));
      robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, __func__, "No hash node found with instance=%d",
                       int(key >> 16));
    }
    return -1;
  }
  const ZelkItem& it = n.module->table[n.item];
  if (flag == 0 && it.access == 0) return -1;
  if (it.channel != 1) return 1;
  const uint16_t len = uint16_t(length < 20 ? length : 20);
  if (code == 0x87 && flag == 1) {
    uint8_t tmp[20] = {};
    EcAsyncRequest r{0, 0, index, 0x300, len, tmp};
    const int rc = EcAsyncRergisterSrv.request(&r);
    if (rc > 0) {
      memcpy(n.data, tmp, len);
      if (buffer) memcpy(buffer, tmp, len);
    }
    return rc;
  }
  if (code == 0x88 && flag == 0) {
    uint8_t zero[20] = {};
    EcAsyncRequest r{1, 0, index, 0x300, len, zero};
    const int rc = EcAsyncRergisterSrv.request(&r);
    if (rc > 0) memset(n.data, 0, 20);
    return rc;
  }
  return 1;
}

}  // namespace

void EcAsyncSrvCreate(EcAsyncService* s) {
  if (!s) return;
  if (s->type == 1) {
    s->enabled = 1;
    s->request = EcAsyncSrvRegisterRequest;
    s->response = EcAsyncSrvRegisterResponse;
  } else if (s->type == 3) {
    s->enabled = 1;
    s->request = EcAsyncSrvPdoBypassRequest;
    s->response = EcAsyncSrvPdoBypassResponse;
  }
}

int EcAsyncSrvRegisterRequest(EcAsyncRequest* r) {
  if (!r) return -1;
  const uint16 adr = ec_slave[r->target + 1 < EC_MAXSLAVE ? r->target + 1 : 0].configadr;
  if (r->target < 0 || r->target + 1 >= EC_MAXSLAVE) return 0;
  if (r->write) return ec_FPWR(adr, r->address, r->length, r->buffer, EC_TIMEOUTRXM);
  return ec_FPRD(adr, r->address, r->length, r->buffer, EC_TIMEOUTRXM);
}

int EcAsyncSrvRegisterResponse(int* out) {
  if (!out) return -1;
  *out = 1;
  return 1;
}

int EcAsyncSrvPdoBypassRequest(EcAsyncRequest* r) {
  if (!r) return -1;
  if (r->writeEnable && !r->write) return -1;
  EcBypassHook h = (r->write && r->writeEnable) ? bypassWrite : bypassRead;
  if (h) h(3, uint8_t(r->target), static_cast<uint8_t*>(r->buffer), r->length, r->address);
  return 1;
}

int EcAsyncSrvPdoBypassResponse(int*) { return 1; }

void EcAsyncSrvRegister(EcBypassHook write, EcBypassHook read) {
  bypassWrite = write;
  bypassRead = read;
}

uint32_t HashFuncDefault(uint32_t key) { return uint32_t(key * 0x7FFFFFEDu) % HASH_SLOTS; }

void HashTableInit(HashTable* t) {
  if (!t) return;
  memset(t->slot, 0, sizeof t->slot);
  t->count = 0;
  t->hash = HashFuncDefault;
}

int HashTableInsert(HashTable* t, uint32_t key, const IdnNode* value) {
  if (!t || !value || t->count >= 800) return 0;
  uint32_t h = t->hash(key) % HASH_SLOTS;
  for (int probe = 0; probe < HASH_SLOTS; ++probe, h = (h + 1) % HASH_SLOTS) {
    HashSlot& s = t->slot[h];
    if (s.state != 0 && s.key == key) return 0;
    if (s.state == 1) continue;
    s.key = key;
    s.value = *value;
    s.state = 1;
    ++t->count;
    return 1;
  }
  return 0;
}

int HashTableFind(HashTable* t, uint32_t key, IdnNode* out) {
  if (!t) return 0;
  uint32_t h = t->hash(key) % HASH_SLOTS;
  for (int probe = 0; probe < HASH_SLOTS; ++probe, h = (h + 1) % HASH_SLOTS) {
    const HashSlot& s = t->slot[h];
    if (s.state == 1 && s.key == key) {
      if (out) *out = s.value;
      return 1;
    }
    if (s.state == 0) return 0;
  }
  return 0;
}

int HashTableFindCur(HashTable* t, uint32_t key, int* index) {
  if (!t) return 0;
  for (int i = 0; i < HASH_SLOTS; ++i)
    if (t->slot[i].state == 1 && t->slot[i].key == key) {
      if (index) *index = i;
      return 1;
    }
  return 0;
}

void HashRemove(HashTable* t, uint32_t key) {
  int i;
  if (!HashTableFindCur(t, key, &i)) return;
  t->slot[i].state = 2;
  --t->count;
}

int HashEmpty(HashTable* t) { return t && t->count > 0 ? 1 : 0; }
uint64_t HashSize(HashTable* t) { return t ? t->count : 0; }

void HashPrint(HashTable* t, const char* title) {
  if (!HashEmpty(t)) return;
  printf("%s\n", title ? title : "");
  for (int i = 0; i < HASH_SLOTS; ++i) {
    if (t->slot[i].state == 0) continue;
    int first = 0;
    memcpy(&first, &t->slot[i].value, sizeof first);
    printf("[%d]  key=%d  value=%d  stat=%d\n", i, int(t->slot[i].key), first, int(t->slot[i].state));
  }
}

int ZelKAsyncCreate(uint8_t motors, uint16_t slaves) {
  EcAsyncAdditionSrv.type = 3;
  EcAsyncPdoByPassSrv.type = 3;
  EcAsyncRergisterSrv.type = 1;
  EcAsyncSrvCreate(&EcAsyncAdditionSrv);
  EcAsyncSrvCreate(&EcAsyncPdoByPassSrv);
  EcAsyncSrvCreate(&EcAsyncRergisterSrv);
  HashTableInit(&ZelkAsyncHash);
  // The protocol records hold 20 motors; further ones get no side channel.
  if (motors > 20) {
    printf("Side channel serves the first 20 of %d motors\r\n", motors);
    robotkit::mtrace(robotkit::LOG_WARN, __FILE__, __LINE__, __func__, "Side channel serves the first 20 of %d motors", motors);
    motors = 20;
  }
  motorCount = motors;
  slaveCount = slaves;
  MotorAdditionStatistics.assign(size_t(motors) * 4, 0);
  EcatAdditionStatistics.assign(size_t(motors) * 10, 0);
  EcatSlaveStatistics.assign(size_t(slaves) * 20, 0);
  memset(protocol, 0, sizeof protocol);
  for (int m = 0; m < motors; ++m) {
    protocol[m].ready = 1;
    for (uint8_t k = 0; k < 2; ++k) {
      IdnNode n{&MotorAdditionStatistics[size_t(m) * 4 + k * 2], &ZelkMotorAdditionModule, k, {}, ZelKAsyncAdditionIDNHook};
      HashTableInsert(&ZelkAsyncHash, (uint32_t(m) << 16) | motorItems[k].code, &n);
    }
    for (uint8_t k = 0; k < 5; ++k) {
      IdnNode n{&EcatAdditionStatistics[size_t(m) * 10 + k * 2], &ZelkEcatAdditionModule, k, {}, ZelKAsyncAdditionIDNHook};
      HashTableInsert(&ZelkAsyncHash, (uint32_t(m) << 16) | ecatItems[k].code, &n);
    }
  }
  for (int s = 0; s < slaves; ++s)
    for (uint8_t k = 0; k < 2; ++k) {
      IdnNode n{&EcatSlaveStatistics[size_t(s) * 20], &ZelkRegisterModule, k, {}, ZelKAsyncRegisterIDNHook};
      HashTableInsert(&ZelkAsyncHash, (uint32_t(s) << 16) | registerItems[k].code, &n);
    }
  return 0;
}

int ZelKAsyncIDNHandler(uint8_t slot, uint8_t flag, uint8_t type, uint8_t index, void* buffer, uint32_t length,
                        uint16_t code) {
  uint32_t key = 0;
  int kind = 0;
  if (code >= 0x82 && code <= 0x86) {
    key = (uint32_t(index) << 16) | code;
    kind = 1;
  } else if (code == 0x87 || code == 0x88) {
    key = (uint32_t(index) << 16) | code;
    kind = 3;
  } else if (code == 0x80 || code == 0x81) {
    key = (uint32_t(slot) << 16) | code;
    kind = 2;
  }
  IdnNode n;
  if (!HashTableFind(&ZelkAsyncHash, key, &n)) {
    static EcmRate rate;
    if (rate.allow()) {
      printf("No hash node found with key = 0x%lx, motor=%d, slave=%d, IDN=0x%x\r\n", (unsigned long)key, slot + 1,
             index + 1, code);
      robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, __func__,
                       "No hash node found with key = 0x%lx, motor=%d, slave=%d, IDN=0x%x", (unsigned long)key,
                       slot + 1, index + 1, code);
    }
    return -1;
  }
  return n.hook(code, flag, type, key, length, buffer, index, slot, kind);
}

void ZelKAsyncAdditionDataProtocol(uint8_t slot, uint8_t driveIndex) {
  if (slot >= 20 || slot >= motorCount) return;
  ZelkAdditionProtocol& p = protocol[slot];
  if (p.ready) {
    p.code = (p.code >= 0x80 && p.code <= 0x85) ? uint8_t(p.code + 1) : 0x80;
    p.request = p.code;
    p.stage = 0;
    p.ready = 0;
    p.zero[0] = p.zero[1] = 0;
    uint8_t req[3] = {p.request, 0, 0};
    ZelKAsyncIDNHandler(slot, 1, 1, driveIndex, req, 3, p.code);
    return;
  }
  uint8_t ans[3] = {};
  ZelKAsyncIDNHandler(slot, 1, 0, driveIndex, ans, 3, p.code);
  p.echo = ans[0];
  p.answer = uint16_t(ans[1] | (ans[2] << 8));
  if (p.stage == 0) {
    if (p.echo == p.code) {
      p.stage = 1;
      uint8_t keep[2] = {ans[1], ans[2]};
      ZelKAsyncIDNHandler(slot, 0, 2, driveIndex, keep, 2, p.code);
    }
  } else {
    if (p.echo == 0) {
      p.ready = 1;
    } else {
      uint8_t rel[3] = {0, 0, 0};
      ZelKAsyncIDNHandler(slot, 1, 1, driveIndex, rel, 3, p.code);
    }
  }
}

uint16_t ZelKAsyncMotorValue(int slot, int code) {
  const size_t i = size_t(slot) * 4 + size_t(code - 0x80) * 2;
  if (slot < 0 || i + 1 >= MotorAdditionStatistics.size()) return 0;
  return uint16_t(MotorAdditionStatistics[i] | (MotorAdditionStatistics[i + 1] << 8));
}
uint16_t ZelKAsyncDriveValue(int d, int code) {
  const size_t i = size_t(d) * 10 + size_t(code - 0x82) * 2;
  if (d < 0 || i + 1 >= EcatAdditionStatistics.size()) return 0;
  return uint16_t(EcatAdditionStatistics[i] | (EcatAdditionStatistics[i + 1] << 8));
}
const uint8_t* ZelKAsyncSlaveCounters(int s) {
  if (s < 0 || size_t(s) * 20 + 20 > EcatSlaveStatistics.size()) return nullptr;
  return &EcatSlaveStatistics[size_t(s) * 20];
}

namespace {
void line(const char* fmtTail, int code, const char* label, int v) {
  char b[200];
  snprintf(b, sizeof b, fmtTail, code, label, v);
  printf("%s\r\n", b);
  robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, "ZelKAsyncPerfShow", "%s", b);
}
}  // namespace

void ZelKAsyncPerfShow(uint8_t slaves, uint8_t motors, unsigned every) {
  const unsigned prev = perfCalls++;
  if (every == 0 || prev % every != 0) return;
  static const char kRule[] = "============================================================================";
  printf("%s\r", kRule);
  printf("\n");
  static const char* const labels[] = {"EtherCAT cnt of Isr_PDI", "EtherCAT cnt of Isr_Sync0", "EtherCAT cnt of Isr_Sync1",
                                       "EtherCAT state", "EtherCAT statistics"};
  for (int i = 1; i <= slaves && i <= slaveCount; ++i) {
    printf("Slave%d\r\n", i);
    robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, __func__, "Slave%d", i);
    for (int c = 0x82; c <= 0x84; ++c) line(" [%2x] '%-45s': %d", c, labels[c - 0x82], ZelKAsyncDriveValue(i - 1, c));
    line(" [%2x] '%-45s': 0x%x", 0x85, labels[3], ZelKAsyncDriveValue(i - 1, 0x85));
    const uint16_t st = ZelKAsyncDriveValue(i - 1, 0x86);
    char b[200];
    snprintf(b, sizeof b, " [%2x] '%-45s': %d/%d/%d/%d", 0x86, labels[4], st & 1, (st >> 1) & 1, (st >> 2) & 1, st >> 8);
    printf("%s\r\n", b);
    robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, __func__, "%s", b);
    static const struct { int tag; const char* label; int byte; } counters[] = {
        {0x87, "EtherCAT invalid frames of port0", 0},      {0x88, "EtherCAT error rx frames of port0", 1},
        {0x89, "EtherCAT invalid frames of port1", 2},      {0x8a, "EtherCAT error rx frames of port1", 3},
        {0x8b, "EtherCAT error forward frames of port0", 8}, {0x8c, "EtherCAT error forward frames of port1", 9},
        {0x8d, "EtherCAT error cnt of EPU", 12},            {0x8e, "EtherCAT error cnt of PDI", 13},
        {0x8f, "EtherCAT lost link cnt of port0", 16},      {0x90, "EtherCAT lost link cnt of port1", 17}};
    const uint8_t* sc = ZelKAsyncSlaveCounters(i - 1);
    for (auto& c : counters) line(" [%2x] '%-45s': %d", c.tag, c.label, sc ? sc[c.byte] : 0);
  }
  printf("%s\r\n", kRule);
  for (int i = 1; i <= motors && i <= motorCount; ++i) {
    printf("Motor%d\r\n", i);
    robotkit::mtrace(robotkit::LOG_INFO, __FILE__, __LINE__, __func__, "Motor%d", i);
    line(" [%2x] '%-45s': %d", 0x80, "RS485 channel missing", ZelKAsyncMotorValue(i - 1, 0x80));
    line(" [%2x] '%-45s': %d", 0x81, "RS485 channel error cnt", ZelKAsyncMotorValue(i - 1, 0x81));
  }
  printf("%s\r\n", kRule);
  fflush(stdout);
}
