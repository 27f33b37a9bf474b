// The EEPROM categories the master uses (see sii.h).
#include "platform/ecbus/src/sii.h"

#include <stdio.h>

#include <algorithm>

namespace ecbus {

uint16_t siiWord(const SiiReader& get, uint16_t w) {
  return uint16_t(get(uint16_t(w * 2)) | (get(uint16_t(w * 2 + 1)) << 8));
}
uint32_t siiDword(const SiiReader& get, uint16_t w) {
  return uint32_t(siiWord(get, w)) | (uint32_t(siiWord(get, uint16_t(w + 1))) << 16);
}

int16_t siiFind(const SiiReader& get, uint16_t cat) {
  int a = 0x40 * 2;
  for (int guard = 0; guard < 256; ++guard) {
    if (a + 4 > kSiiSize) return 0;
    const uint16_t type = uint16_t(get(uint16_t(a)) | (get(uint16_t(a + 1)) << 8));
    if (type == 0xffff) return 0;
    const uint16_t len = uint16_t(get(uint16_t(a + 2)) | (get(uint16_t(a + 3)) << 8));
    if (type == cat) return int16_t(a + 2);
    a += 4 + len * 2;
  }
  return 0;
}

std::string siiString(const SiiReader& get, uint8_t n) {
  if (n == 0) return "";
  const int a = siiFind(get, 10);
  if (a <= 0) return "";
  int p = a + 2;
  const uint8_t count = get(uint16_t(p++));
  if (n > count) return "";
  for (uint8_t i = 1; i <= count; ++i) {
    const uint8_t len = get(uint16_t(p++));
    if (i == n) {
      std::string s;
      for (uint8_t k = 0; k < len; ++k) s.push_back(char(get(uint16_t(p + k))));
      return s;
    }
    p += len;
  }
  return "";
}

uint32_t siiBits(const SiiReader& get, uint16_t cat) {
  const int a = siiFind(get, cat);
  if (a <= 0) return 0;
  const uint16_t words = uint16_t(get(uint16_t(a)) | (get(uint16_t(a + 1)) << 8));
  int p = a + 2;
  const int end = p + words * 2;
  uint32_t bits = 0;
  while (p + 8 <= end) {
    const uint8_t entries = get(uint16_t(p + 2));
    const uint8_t sm = get(uint16_t(p + 3));
    p += 8;
    for (uint8_t e = 0; e < entries && p + 8 <= end; ++e, p += 8) {
      if (sm != 0) bits += get(uint16_t(p + 5));
    }
  }
  return bits;
}

bool siiSlaveInfo(const SiiReader& get, ec_slavet& s) {
  s.eep_man = siiDword(get, 0x08);
  s.eep_id = siiDword(get, 0x0A);
  s.eep_rev = siiDword(get, 0x0C);
  s.eep_ser = siiDword(get, 0x0E);
  s.mbx_wo = siiWord(get, 0x18);
  s.mbx_l = siiWord(get, 0x19);
  s.mbx_ro = siiWord(get, 0x1A);
  s.mbx_rl = siiWord(get, 0x1B);
  s.mbx_proto = siiWord(get, 0x1C);
  if (s.mbx_l > EC_MAXMBX) s.mbx_l = EC_MAXMBX;
  if (s.mbx_rl > EC_MAXMBX) s.mbx_rl = EC_MAXMBX;
  if (s.mbx_rl == 0) s.mbx_rl = s.mbx_l;
  std::string name;
  const int g = siiFind(get, 30);
  if (g > 0) {
    name = siiString(get, get(uint16_t(g + 2 + 3)));
    s.CoEdetails = get(uint16_t(g + 7));
    s.FoEdetails = get(uint16_t(g + 8));
    s.EoEdetails = get(uint16_t(g + 9));
    s.SoEdetails = get(uint16_t(g + 10));
    if (get(uint16_t(g + 13)) & 0x02) s.blockLRW = 1;
    s.Ebuscurrent = int16_t(get(uint16_t(g + 14)) | (get(uint16_t(g + 15)) << 8));
  }
  if (name.empty()) {
    snprintf(s.name, sizeof s.name, "? M:%8.8x I:%8.8x", s.eep_man, s.eep_id);
  } else {
    snprintf(s.name, sizeof s.name, "%s", name.c_str());
  }
  // Sync managers as the EEPROM describes them.
  const int smc = siiFind(get, 41);
  if (smc > 0) {
    const uint16_t words = uint16_t(get(uint16_t(smc)) | (get(uint16_t(smc + 1)) << 8));
    const int count = std::min(int(words * 2 / 8), EC_MAXSM);
    for (int n = 0; n < count; ++n) {
      const int a = smc + 2 + 8 * n;
      s.SM[n].StartAddr = uint16_t(get(uint16_t(a)) | (get(uint16_t(a + 1)) << 8));
      s.SM[n].SMlength = uint16_t(get(uint16_t(a + 2)) | (get(uint16_t(a + 3)) << 8));
      s.SM[n].SMflags = uint32_t(get(uint16_t(a + 4))) | (uint32_t(get(uint16_t(a + 6))) << 16);
      s.SMtype[n] = get(uint16_t(a + 7));
    }
  }
  return g > 0;
}

}  // namespace ecbus
