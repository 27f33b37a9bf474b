// Bus configuration file (ENI) reader on Mini-XML.
#include "ethercat/src/ecm_config.h"

#include <mxml.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "robotkit/mtrace.h"

namespace {

EcConfigFileInfo g_fileInfo;
EcConfigMasterInfo g_masterInfo;

// Text of an element: its first child's text, "" when it has none.
const char* textOf(mxml_node_t* e) {
  mxml_node_t* c = mxmlGetFirstChild(e);
  if (!c) return "";
  const char* t = mxmlGetOpaque(c);
  return t ? t : "";
}

void copyText(char* dst, size_t cap, const char* src) {
  snprintf(dst, cap, "%s", src);
}

long dec(mxml_node_t* e) { return strtol(textOf(e), nullptr, 10); }

unsigned long long hexForm(mxml_node_t* e) {
  unsigned long long v = 0;
  if (sscanf(textOf(e), "#x%llx", &v) != 1) return 0;
  return v;
}

// An element matches a key when its name equals the key or is a leading part
// of it; keys are tried in table order and the first match wins.
int matchKey(mxml_node_t* e, const char* const* keys, int n) {
  if (mxmlGetType(e) != MXML_ELEMENT) return -1;
  const char* name = mxmlGetElement(e);
  if (!name || !*name) return -1;
  const size_t len = strlen(name);
  for (int i = 0; i < n; ++i)
    if (strncmp(keys[i], name, len) == 0) return i;
  return -1;
}

void parseMaster(mxml_node_t* master) {
  static const char* const keys[] = {"SrceMAC",       "DestMAC",        "NICname",         "ZelkName",
                                     "ElmoName",      "EnSlaveStatic",  "AutoPowerOn",     "ErrorExitSwitch",
                                     "PdoBypassSwitch", "PowerOnSeq",   "PowerOnTimeout",  "DcDiffLimit",
                                     "ScanTimeout",   "ToPreOPTimeout", "ToSafeOPTimeout", "ToOPTimeout",
                                     "EcatErrorLimit"};
  EcConfigMasterInfo& m = g_masterInfo;
  for (mxml_node_t* c = mxmlGetFirstChild(master); c; c = mxmlGetNextSibling(c)) {
    switch (matchKey(c, keys, 17)) {
      case 0: m.srcMac = hexForm(c); break;
      case 1: m.destMac = hexForm(c); break;
      case 2: copyText(m.nicName, sizeof m.nicName, textOf(c)); break;
      case 3: copyText(m.zelkName, sizeof m.zelkName, textOf(c)); break;
      case 4: copyText(m.elmoName, sizeof m.elmoName, textOf(c)); break;
      case 5: m.enSlaveStatic = uint8_t(dec(c)) != 0; break;
      case 6: m.autoPowerOn = uint8_t(dec(c)) != 0; break;
      case 7: m.errorExitSwitch = uint8_t(dec(c)) != 0; break;
      case 8: m.pdoBypassSwitch = uint8_t(dec(c)) != 0; break;
      case 9: m.powerOnSeq = uint8_t(dec(c)); break;
      case 10: m.powerOnTimeout = int32_t(dec(c)); break;
      case 11: m.dcDiffLimit = int32_t(dec(c)); break;
      case 12: m.scanTimeout = int32_t(dec(c)); break;
      case 13: m.toPreOpTimeout = int32_t(dec(c)); break;
      case 14: m.toSafeOpTimeout = int32_t(dec(c)); break;
      case 15: m.toOpTimeout = int32_t(dec(c)); break;
      case 16: m.ecatErrorLimit = uint8_t(dec(c)); break;
      default: break;
    }
  }
}

void parseObject(mxml_node_t* obj, EcPdoObject* o) {
  static const char* const keys[] = {"Index", "SubIndex", "BitLen", "Name", "DataType"};
  for (mxml_node_t* c = mxmlGetFirstChild(obj); c; c = mxmlGetNextSibling(c)) {
    switch (matchKey(c, keys, 5)) {
      case 0: o->index = uint16_t(hexForm(c)); break;
      case 1: o->subIndex = uint8_t(hexForm(c)); break;
      case 2: o->bitLen = uint8_t(dec(c)); break;
      case 3: copyText(o->name, sizeof o->name, textOf(c)); break;
      case 4: copyText(o->dataType, sizeof o->dataType, textOf(c)); break;
      default: break;
    }
  }
}

// Objects of one RxPDO/TxPDO element into the slave's list; *count runs
// across all such elements of one slave.
void parsePdo(mxml_node_t* pdo, EcPdoObject* list, int* count, bool rx) {
  for (mxml_node_t* c = mxmlGetFirstChild(pdo); c; c = mxmlGetNextSibling(c)) {
    if (mxmlGetType(c) != MXML_ELEMENT || strcmp(mxmlGetElement(c), "Object") != 0) continue;
    if (*count >= EC_CFG_MAX_OBJECTS) {
      ecmSay(robotkit::LOG_ERROR, rx ? "EtherCAT RxPdo Info is too big or too small"
                                     : "EtherCAT TxPdo Info is too big or too small");
      continue;
    }
    parseObject(c, &list[(*count)++]);
  }
}

int EcConfigFileParseOneSlave(mxml_node_t* slave, EcSlaveConfig* s) {
  static const char* const keys[] = {"name",     "Cycletime1", "Shifttime1",    "Cycletime2", "Shifttime2",
                                     "DcOutofSync", "SyncUnit", "DCMode",       "MapNeededFlag", "Remap",
                                     "RxPdoGroup", "TxPdoGroup", "RxPDO",       "TxPDO"};
  int rxGroups = 0, txGroups = 0, rxObjs = 0, txObjs = 0;
  for (mxml_node_t* c = mxmlGetFirstChild(slave); c; c = mxmlGetNextSibling(c)) {
    switch (matchKey(c, keys, 14)) {
      case 0: copyText(s->name, sizeof s->name, textOf(c)); break;
      case 1: s->cycleTime1 = int32_t(dec(c)); break;
      case 2: s->shiftTime1 = int32_t(dec(c)); break;
      case 3: s->cycleTime2 = int32_t(dec(c)); break;
      case 4: s->shiftTime2 = int32_t(dec(c)); break;
      case 5: s->dcOutOfSync = int32_t(dec(c)); break;
      case 6: s->syncUnit = uint8_t(dec(c)); break;
      case 7: s->dcMode = uint8_t(dec(c)); break;
      case 8: s->mapNeeded = uint8_t(dec(c)); break;
      case 9: s->remap = uint8_t(dec(c)); break;
      case 10:
      case 11: {
        const bool rx = matchKey(c, keys, 14) == 10;
        int& n = rx ? rxGroups : txGroups;
        if (n >= EC_CFG_MAX_GROUPS) {
          ecmSay(robotkit::LOG_ERROR, "EtherCAT %s entry %d skipped, at most %d", rx ? "RxPdoGroup" : "TxPdoGroup",
                 n + 1, EC_CFG_MAX_GROUPS);
          ++n;
          break;
        }
        (rx ? s->rxPdoGroup : s->txPdoGroup)[n++] = uint16_t(hexForm(c));
        break;
      }
      case 12: parsePdo(c, s->rxObjects, &rxObjs, true); break;
      case 13: parsePdo(c, s->txObjects, &txObjs, false); break;
      default: break;
    }
  }
  return 0;
}

}  // namespace

EcConfigMasterInfo* EcConfigFileGetMasterInfo() { return &g_masterInfo; }
EcConfigFileInfo* EcConfigFileGetFileInfo() { return &g_fileInfo; }

void EcConfigFileRelease(ecat_driver_obj* driver) {
  if (!driver) return;
  EcSlaveConfig* s = driver->slaveConfig.next;
  while (s) {
    EcSlaveConfig* n = s->next;
    delete s;
    s = n;
  }
  driver->slaveConfig.next = nullptr;
  driver->slaveConfig.current = nullptr;
}

int EcConfigFileLoad(const char* path, ecat_driver_obj* driver) {
  if (!path || !driver) return 255;
  FILE* fp = fopen(path, "r");
  if (!fp) {
    ecmSay(robotkit::LOG_ERROR, "open EtherCAT file error");
    return 255;
  }
  mxml_node_t* tree = mxmlLoadFile(nullptr, fp, MXML_OPAQUE_CALLBACK);
  fclose(fp);
  if (!tree) {
    ecmSay(robotkit::LOG_ERROR, "build xml tree error");
    return 254;
  }
  int rc = 0;
  mxml_node_t* info = mxmlFindElement(tree, tree, "ConfigFileInfo", nullptr, nullptr, MXML_DESCEND);
  mxml_node_t* master = nullptr;
  mxml_node_t* slaves = nullptr;
  if (!info) {
    ecmSay(robotkit::LOG_ERROR, "EtherCAT xml missing config file info");
    rc = 253;
    goto done;
  }
  {
    static const char* const keys[] = {"Version", "Date", "Author"};
    for (mxml_node_t* c = mxmlGetFirstChild(info); c; c = mxmlGetNextSibling(c)) {
      switch (matchKey(c, keys, 3)) {
        case 0: copyText(g_fileInfo.version, sizeof g_fileInfo.version, textOf(c)); break;
        case 1: copyText(g_fileInfo.date, sizeof g_fileInfo.date, textOf(c)); break;
        case 2: copyText(g_fileInfo.author, sizeof g_fileInfo.author, textOf(c)); break;
        default: break;
      }
    }
  }
  ecmSay(robotkit::LOG_INFO, "EtherCAT xml find file info");
  master = mxmlFindElement(tree, tree, "Master", nullptr, nullptr, MXML_DESCEND);
  if (!master) {
    ecmSay(robotkit::LOG_ERROR, "EtherCAT xml missing master info");
    rc = 252;
    goto done;
  }
  parseMaster(master);
  ecmSay(robotkit::LOG_INFO, "EtherCAT xml find master info");
  slaves = mxmlFindElement(tree, tree, "Slaves", nullptr, nullptr, MXML_DESCEND);
  if (!slaves) {
    ecmSay(robotkit::LOG_ERROR, "EtherCAT xml missing slave info");
    rc = 251;
    goto done;
  }
  {
    int count = 0;
    driver->slaveConfig.current = &driver->slaveConfig;
    for (mxml_node_t* c = mxmlGetFirstChild(slaves); c; c = mxmlGetNextSibling(c)) {
      if (mxmlGetType(c) != MXML_ELEMENT || strcmp(mxmlGetElement(c), "Slave") != 0) continue;
      if (count >= EC_CFG_MAX_SLAVES) {
        ecmSay(robotkit::LOG_ERROR, "EtherCAT slave Info is too big or too small");
        continue;
      }
      EcSlaveConfig* cur = driver->slaveConfig.current;
      if (count > 0) {
        EcSlaveConfig* n = new EcSlaveConfig();
        cur->next = n;
        driver->slaveConfig.current = n;
        cur = n;
      }
      EcConfigFileParseOneSlave(c, cur);
      ++count;
    }
  }
  ecmSay(robotkit::LOG_INFO, "EtherCAT xml find slave info");
done:
  mxmlDelete(tree);
  return rc;
}
