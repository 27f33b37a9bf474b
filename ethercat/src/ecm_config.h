#pragma once
// Records of the EtherCAT master process and its bus configuration reader.
#include <stdint.h>

#include <atomic>

#include "platform/ecbus/ecbus.h"

#define EC_CFG_MAX_SLAVES 64
#define EC_CFG_MAX_OBJECTS 16
#define EC_CFG_OBJECT_SLOTS 40
#define EC_CFG_MAX_GROUPS 8

struct EcConfigFileInfo {
  char version[40];
  char date[40];
  char author[40];
};

struct EcConfigMasterInfo {
  uint64_t srcMac;
  uint64_t destMac;
  char nicName[32];
  char zelkName[64];
  char elmoName[64];
  uint8_t enSlaveStatic;
  uint8_t autoPowerOn;
  uint8_t powerOnSeq;
  int32_t powerOnTimeout;
  uint8_t errorExitSwitch;
  uint8_t pdoBypassSwitch;
  int32_t dcDiffLimit;
  int32_t scanTimeout;
  int32_t toPreOpTimeout;
  int32_t toSafeOpTimeout;
  int32_t toOpTimeout;
  uint8_t ecatErrorLimit;
};

struct EcPdoObject {
  uint8_t bitLen;
  uint8_t subIndex;
  uint16_t index;
  char name[120];
  char dataType[40];
};

struct EcSlaveConfig {
  char name[41];
  uint8_t mapNeeded;
  uint8_t remap;
  int32_t cycleTime1, shiftTime1, cycleTime2, shiftTime2;
  uint8_t syncUnit;
  uint8_t dcMode;
  int32_t dcOutOfSync;
  uint16_t rxPdoGroup[EC_CFG_MAX_GROUPS];
  uint16_t txPdoGroup[EC_CFG_MAX_GROUPS];
  EcPdoObject rxObjects[EC_CFG_OBJECT_SLOTS];
  EcPdoObject txObjects[EC_CFG_OBJECT_SLOTS];
  EcSlaveConfig* next;
  EcSlaveConfig* current;
};

struct ecat_driver_obj {
  char ifname[32];
  uint8_t destMac[6], srcMac[6];
  int bootMode;
  int wkc;
  int expectedWkc;
  int outputBytes, inputBytes;
  std::atomic<uint8_t> inOp{0};
  std::atomic<int> activeCycles{0};
  int64_t timeOffset;
  int64_t dcDelta;
  uint8_t currentGroup;
  uint32_t cycleTime, shiftTime, cycleTime2, shiftTime2;
  int affinity;
  int syncUnit;
  uint8_t slaveCount;
  uint8_t dcMode;
  uint32_t dcOutOfSync;
  uint32_t dcDiffLimit;
  int scanTimeout;
  int toPreOpTimeout, toSafeOpTimeout, toOpTimeout;
  uint32_t printPdo, printPerf;
  uint8_t ecatErrorLimit;
  int64_t dcDeltaMax, dcDeltaMin;
  uint16_t rtCycleCount;
  uint16_t checkCount;
  uint32_t wkcErrorCount, syncErrorCount;
  uint16_t pdState;
  uint32_t pdDcDiff;
  ec_timet rtExecTime, rtExecTimeMax;
  EcSlaveConfig slaveConfig;
  int (*pdoPrepareHook)(ecat_driver_obj*);
  void (*cyclicTaskHook)(void*);
};

// Reads the bus configuration; 0, or 255..251 (see the messages).
int EcConfigFileLoad(const char* path, ecat_driver_obj* driver);
EcConfigMasterInfo* EcConfigFileGetMasterInfo();
EcConfigFileInfo* EcConfigFileGetFileInfo();
// Frees the configurations after the list head (tests load many files).
void EcConfigFileRelease(ecat_driver_obj* driver);

// Messages of the master: printed with "\r\n" and logged with a full stop.
void ecmSay(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
