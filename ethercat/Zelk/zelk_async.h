#pragma once
// Asynchronous services of the joint boards: the side channel in the process
// data, register access to the slave controllers and the answer table.
#include <stddef.h>
#include <stdint.h>

struct EcAsyncRequest {
  uint8_t write;
  uint8_t writeEnable;
  int target;
  uint16_t address;
  uint16_t length;
  void* buffer;
};

struct EcAsyncService {
  uint32_t type;
  uint8_t enabled;
  int (*request)(EcAsyncRequest*);
  int (*response)(int*);
};

using EcBypassHook = int (*)(uint8_t channel, uint8_t drive, uint8_t* buffer, uint16_t length, uint16_t field);

void EcAsyncSrvCreate(EcAsyncService* s);
int EcAsyncSrvRegisterRequest(EcAsyncRequest* r);
int EcAsyncSrvRegisterResponse(int* out);
int EcAsyncSrvPdoBypassRequest(EcAsyncRequest* r);
int EcAsyncSrvPdoBypassResponse(int* out);
void EcAsyncSrvRegister(EcBypassHook write, EcBypassHook read);

struct ZelkItem {
  uint8_t access;
  uint8_t channel;
  uint16_t size;
  uint16_t code;
};
struct ZelkModule;
using ZelkHook = int (*)(uint16_t code, uint8_t flag, uint8_t type, uint32_t key, uint32_t length, void* buffer,
                         uint8_t index, uint8_t slot, int kind);
struct IdnNode {
  uint8_t* data;
  const ZelkModule* module;
  uint8_t item;
  uint8_t zero[7];
  ZelkHook hook;
};
static_assert(sizeof(IdnNode) == 32, "hash value is 32 bytes");

#define HASH_SLOTS 1000
struct HashSlot {
  uint32_t key;
  IdnNode value;
  uint32_t state;  // 0 empty, 1 used, 2 removed
};
struct HashTable {
  HashSlot slot[HASH_SLOTS];
  uint64_t count;
  uint32_t (*hash)(uint32_t key);
};
uint32_t HashFuncDefault(uint32_t key);
void HashTableInit(HashTable* t);
int HashTableInsert(HashTable* t, uint32_t key, const IdnNode* value);
int HashTableFind(HashTable* t, uint32_t key, IdnNode* out);
int HashTableFindCur(HashTable* t, uint32_t key, int* index);
void HashRemove(HashTable* t, uint32_t key);
int HashEmpty(HashTable* t);
uint64_t HashSize(HashTable* t);
void HashPrint(HashTable* t, const char* title);

int ZelKAsyncCreate(uint8_t motors, uint16_t slaves);
int ZelKAsyncIDNHandler(uint8_t slot, uint8_t flag, uint8_t type, uint8_t index, void* buffer, uint32_t length,
                        uint16_t code);
void ZelKAsyncAdditionDataProtocol(uint8_t slot, uint8_t driveIndex);
void ZelKAsyncPerfShow(uint8_t slaves, uint8_t motors, unsigned every);
// Kept values (tests and the print).
uint16_t ZelKAsyncMotorValue(int slot, int code);
uint16_t ZelKAsyncDriveValue(int driveIndex, int code);
const uint8_t* ZelKAsyncSlaveCounters(int slave);

// Set while an encoder clear is in progress: no side-channel step then.
extern volatile uint8_t clear_encoder_switch;
