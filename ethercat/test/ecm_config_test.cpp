// Bus configuration reader: tables of files, and damaged files under
// AddressSanitizer.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "ethercat/src/ecm_config.h"

namespace {

std::string tempDir() {
  static std::string dir;
  if (dir.empty()) {
    char t[] = "/tmp/ecm_config_XXXXXX";
    dir = mkdtemp(t);
  }
  return dir;
}

std::string writeFile(const std::string& name, const std::string& text) {
  const std::string p = tempDir() + "/" + name;
  std::ofstream(p) << text;
  return p;
}

const char kInfo[] = "<ConfigFileInfo><Version>1.2</Version><Date>d</Date><Author>a</Author></ConfigFileInfo>";
const char kMaster[] =
    "<Master><SrceMAC>#x0102030405</SrceMAC><DestMAC>#xffffffffffff</DestMAC><NICname>eth9</NICname>"
    "<ZelkName>ZK-JB4</ZelkName><ElmoName>whatever</ElmoName><EnSlaveStatic>1</EnSlaveStatic>"
    "<AutoPowerOn>256</AutoPowerOn><PowerOnSeq>4</PowerOnSeq><PowerOnTimeout>300</PowerOnTimeout>"
    "<ErrorExitSwitch>2</ErrorExitSwitch><PdoBypassSwitch> 0</PdoBypassSwitch><DcDiffLimit>5000x</DcDiffLimit>"
    "<ScanTimeout>-1</ScanTimeout><ToPreOPTimeout>7</ToPreOPTimeout><ToSafeOPTimeout>8</ToSafeOPTimeout>"
    "<ToOPTimeout>9</ToOPTimeout><EcatErrorLimit>300</EcatErrorLimit></Master>";

std::string slave(const std::string& name, const std::string& extra) {
  return "<Slave><name>" + name + "</name><Cycle>1000</Cycle><Shifttime1>250</Shifttime1><SyncUnit>3</SyncUnit>"
         "<DCMode>1</DCMode><MapNeededFlag>1</MapNeededFlag><DcOutofSync>777</DcOutofSync>" + extra + "</Slave>";
}

std::string objects(int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += "<Object><Index>#x7000</Index><SubIndex>#x" + std::to_string(i + 1) + "</SubIndex><BitLen>16</BitLen>"
         "<Name>o" + std::to_string(i) + "</Name><DataType>UINT</DataType></Object>";
  return s;
}

struct Loaded {
  int rc = 0;
  std::unique_ptr<ecat_driver_obj> p{new ecat_driver_obj()};
  ecat_driver_obj& d = *p;
};

void load(Loaded& l, const std::string& text) {
  static int n = 0;
  *EcConfigFileGetMasterInfo() = EcConfigMasterInfo{};
  l.rc = EcConfigFileLoad(writeFile("f" + std::to_string(n++) + ".xml", text).c_str(), &l.d);
}

TEST(EcmConfig, MasterFieldsAndNumberForms) {
  Loaded l;
  load(l, std::string("<R>") + kInfo + kMaster + "<Slaves>" + slave("ZK-JB4", "") + "</Slaves></R>");
  EXPECT_EQ(l.rc, 0);
  const EcConfigMasterInfo* m = EcConfigFileGetMasterInfo();
  EXPECT_EQ(m->srcMac, 0x0102030405ull);
  EXPECT_EQ(m->destMac, 0xffffffffffffull);
  EXPECT_STREQ(m->nicName, "eth9");
  EXPECT_STREQ(m->zelkName, "ZK-JB4");
  EXPECT_STREQ(m->elmoName, "whatever");
  EXPECT_EQ(m->enSlaveStatic, 1);
  EXPECT_EQ(m->autoPowerOn, 0) << "256 has a low byte of 0";
  EXPECT_EQ(m->errorExitSwitch, 1) << "2 reads as on";
  EXPECT_EQ(m->pdoBypassSwitch, 0);
  EXPECT_EQ(m->powerOnSeq, 4);
  EXPECT_EQ(m->powerOnTimeout, 300);
  EXPECT_EQ(m->dcDiffLimit, 5000) << "reading stops at the first other character";
  EXPECT_EQ(m->scanTimeout, -1);
  EXPECT_EQ(m->ecatErrorLimit, 300 & 0xff);
  EXPECT_STREQ(EcConfigFileGetFileInfo()->version, "1.2");
  EXPECT_STREQ(l.d.slaveConfig.name, "ZK-JB4");
  EXPECT_EQ(l.d.slaveConfig.cycleTime1, 1000) << "an element named Cycle is read as Cycletime1";
  EXPECT_EQ(l.d.slaveConfig.shiftTime1, 250);
  EXPECT_EQ(l.d.slaveConfig.syncUnit, 3);
  EXPECT_EQ(l.d.slaveConfig.dcOutOfSync, 777);
  EcConfigFileRelease(&l.d);
}

TEST(EcmConfig, FailuresKeepWhatWasRead) {
  struct Case {
    std::string text;
    int rc;
    bool masterFilled;
  } cases[] = {
      {std::string("<R>") + kInfo + kMaster + "</R>", 251, true},
      {std::string("<R>") + kInfo + "</R>", 252, false},
      {std::string("<R>") + kMaster + "</R>", 253, false},
      {"<R><Master>", 254, false},
      {"not xml at all <", 254, false},
  };
  for (const Case& c : cases) {
    Loaded l;
  load(l, c.text);
    EXPECT_EQ(l.rc, c.rc) << c.text;
    EXPECT_EQ(std::string(EcConfigFileGetMasterInfo()->nicName) == "eth9", c.masterFilled) << c.text;
    EcConfigFileRelease(&l.d);
  }
  std::unique_ptr<ecat_driver_obj> d(new ecat_driver_obj());
  EXPECT_EQ(EcConfigFileLoad((tempDir() + "/missing.xml").c_str(), d.get()), 255);
}

TEST(EcmConfig, GroupsObjectsAndSlaveLimits) {
  std::string groups;
  for (int i = 0; i < 9; ++i) groups += "<RxPdoGroup>#x160" + std::to_string(i) + "</RxPdoGroup>";
  groups += "<TxPdoGroup>1A00</TxPdoGroup><TxPdoGroup>#x1A01</TxPdoGroup>";
  const std::string pdos = "<RxPDO>" + objects(12) + "<Other>x</Other></RxPDO><RxPDO>" + objects(8) + "</RxPDO>" +
                           "<TxPDO>" + objects(3) + "</TxPDO>";
  std::string slaves = slave("First", groups + pdos) + slave("First", "<SyncUnit>9</SyncUnit>");
  for (int i = 0; i < 70; ++i) slaves += slave("S" + std::to_string(i), "");
  Loaded l;
  load(l, std::string("<R>") + kInfo + kMaster + "<Slaves>" + slaves + "</Slaves></R>");
  ASSERT_EQ(l.rc, 0);
  const EcSlaveConfig& s = l.d.slaveConfig;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(s.rxPdoGroup[i], 0x1600 + i) << "a ninth entry is skipped";
  EXPECT_EQ(s.txPdoGroup[0], 0) << "no #x: 0";
  EXPECT_EQ(s.txPdoGroup[1], 0x1A01);
  int rx = 0;
  for (const EcPdoObject& o : s.rxObjects) rx += o.bitLen ? 1 : 0;
  EXPECT_EQ(rx, 16) << "twenty objects keep the first sixteen";
  EXPECT_STREQ(s.rxObjects[11].name, "o11");
  EXPECT_STREQ(s.rxObjects[12].name, "o0") << "positions count across RxPDO elements";
  EXPECT_EQ(s.txObjects[2].subIndex, 3);
  int count = 0;
  for (const EcSlaveConfig* c = &s; c; c = c->next) ++count;
  EXPECT_EQ(count, 64);
  ASSERT_NE(s.next, nullptr);
  EXPECT_STREQ(s.next->name, "First");
  EXPECT_EQ(s.next->syncUnit, 9);
  EXPECT_EQ(s.next->rxPdoGroup[0], 0) << "group counters start again per slave";
  EcConfigFileRelease(&l.d);
}

TEST(EcmConfig, TextsAreBoundedAndEmptyElementsReadEmpty) {
  const std::string longName(100, 'n');
  Loaded l;
  load(l, std::string("<R>") + kInfo +
                  "<Master><NICname>" + longName + "</NICname><ZelkName/><ElmoName></ElmoName></Master>"
                  "<Slaves><Slave><name>" + longName + "</name><Cycletime1/></Slave></Slaves></R>");
  EXPECT_EQ(l.rc, 0);
  EXPECT_EQ(std::string(EcConfigFileGetMasterInfo()->nicName), longName.substr(0, 31));
  EXPECT_STREQ(EcConfigFileGetMasterInfo()->zelkName, "");
  EXPECT_EQ(std::string(l.d.slaveConfig.name), longName.substr(0, 40));
  EXPECT_EQ(l.d.slaveConfig.cycleTime1, 0);
  EcConfigFileRelease(&l.d);
}

// Damaged copies of a valid file: every one loads or fails with a code, and
// AddressSanitizer sees no bad access.
TEST(EcmConfig, MutatedFilesNeverCrash) {
  std::ifstream in(std::string(ECM_CONFIG_DIR) + "/ZelK_ECAT_ENI_PF.xml");
  ASSERT_TRUE(in.good());
  const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::mt19937 rng(19);
  const char alphabet[] = "<>/#x0123456789abcdefABCDEFSlaveMaster \"='\n&;";
  for (int round = 0; round < 400; ++round) {
    std::string s = good;
    const int edits = 1 + int(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      const size_t pos = rng() % s.size();
      switch (rng() % 4) {
        case 0: s[pos] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: s.erase(pos, 1 + rng() % 20); break;
        case 2: s.insert(pos, std::string(1 + rng() % 300, alphabet[rng() % (sizeof alphabet - 1)])); break;
        default: s = s.substr(0, pos); break;
      }
      if (s.empty()) s = "<";
    }
    Loaded l;
  load(l, s);
    EXPECT_TRUE(l.rc == 0 || (l.rc >= 251 && l.rc <= 254)) << l.rc;
    EcConfigFileRelease(&l.d);
  }
}

}  // namespace
