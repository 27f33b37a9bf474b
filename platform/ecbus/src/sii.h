#pragma once
// A slave's EEPROM (SII) read through a byte reader, without the bus: the
// master reads through its cached EEPROM access, the fuzz target from bytes.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/ecbus/ecbus.h"

namespace ecbus {

// The EEPROM bytes the master reads at most.
constexpr int kSiiSize = 4096;

// Byte at `address` (0xff past the end, as an erased EEPROM reads).
using SiiReader = std::function<uint8_t(uint16_t address)>;

// Little-endian word and double word at word address `w`.
uint16_t siiWord(const SiiReader& get, uint16_t w);
uint32_t siiDword(const SiiReader& get, uint16_t w);
// Address of the length word of category `cat`, 0 when it is absent.
int16_t siiFind(const SiiReader& get, uint16_t cat);
// String n (1-based) of the Strings category, or empty.
std::string siiString(const SiiReader& get, uint8_t n);
// Bits of the PDOs the EEPROM lists for a sync manager (category 50 inputs, 51 outputs).
uint32_t siiBits(const SiiReader& get, uint16_t cat);
// Identity, mailbox, name, General category details and sync managers into
// `s`; true when the EEPROM has a General category (then `s.blockLRW` and
// `s.Ebuscurrent` are the slave's own).
bool siiSlaveInfo(const SiiReader& get, ec_slavet& s);

}  // namespace ecbus
