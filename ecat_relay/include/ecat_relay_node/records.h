#pragma once
// Datagrams between the computer and the EtherCAT master board: a 13-byte
// header (kind, sub-code, sequence), then the payload. Little-endian, packed;
// the datagram length identifies the layout. Shared by the bridge node and
// the board simulator.
#include <cstdint>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the board records are little-endian");

#pragma pack(push, 1)
// Per-motor command record, computer to board.
struct UDP_ROBOT_JOINTCMD {
  uint16_t control_word;  // 0x0800 to operate a motor, 0 for a pure query
  int16_t torque;         // torque * 100 / torque-to-current ratio
  int32_t position;       // 1e-4 rad
  int16_t velocity;       // 0.01 rad/s
  int16_t kp;             // kp * 10 / ratio
  int16_t kd;             // kd * 10 / ratio
  uint16_t current_limit;
  uint8_t mode;           // 10 normal, 12 damping
  uint8_t param_id;       // parameter channel request, 0 = none
  uint16_t param_value;
};
// Per-motor state record, board to computer.
struct UDP_ROBOT_JOINTSTATE {
  uint16_t status;        // 0x0008 error, 0x0080 warning, 0x0100 exactly: enabled
  int16_t torque;         // 0.01
  int32_t position;       // 1e-4 rad
  int16_t velocity;       // 0.01 rad/s
  uint16_t fault_code;
  uint8_t reserved;
  uint8_t param_echo;
  uint16_t param_value;
};
#pragma pack(pop)
static_assert(sizeof(UDP_ROBOT_JOINTCMD) == 20, "command record is 20 bytes");
static_assert(sizeof(UDP_ROBOT_JOINTSTATE) == 16, "state record is 16 bytes");

namespace ecat_relay {

constexpr int kRecords = 8;          // motor records per packet
constexpr int kHeaderSize = 13;
constexpr int kRxBufferSize = 2048;

// Status flag bits of a state record.
constexpr uint16_t kStatusError = 0x0008;
constexpr uint16_t kStatusWarning = 0x0080;
constexpr uint16_t kStatusEnabled = 0x0100;
constexpr uint16_t kControlOperate = 0x0800;
constexpr uint8_t kModeNormal = 10;
constexpr uint8_t kModeDamping = 12;

// Computer -> board.
enum PcKind : uint8_t {
  kPcInit = 1, kPcJointCmd = 2, kPcScan = 4, kPcFileResponse = 5, kPcFileData = 7, kPcBoot = 8, kPcStop = 255
};
constexpr int kPcInitSize = 22;
constexpr int kPcJointCmdSize = kHeaderSize + kRecords * 20;  // 173
constexpr int kPcScanSize = 14;
constexpr int kPcFileResponseSize = 18;
constexpr int kPcFileDataSize = 147;
constexpr int kPcBootSize = 13;
constexpr int kPcStopSize = 13;
constexpr int kFileBlock = 128;
constexpr uint16_t kFileEndMarker = 0xFFFF;

// Board -> computer.
enum BoardKind : uint16_t {
  kBoardInitReply = 1, kBoardState = 3, kBoardScan = 4, kBoardFileRequest = 5, kBoardFileState = 7, kBoardBootState = 8
};
constexpr int kBoardInitReplySize = 18;
constexpr int kBoardStateSize = kHeaderSize + kRecords * 16;  // 141
constexpr int kBoardScanSize = 22;
constexpr int kBoardFileRequestSize = 14;
constexpr int kBoardFileStateSize = 16;

// Parameter channel ids.
enum ParamId : uint8_t {
  kParamVersion = 0x01, kParamStatStep = 0x02, kParamProductCode = 0x41, kParamMosTemp = 0x43,
  kParamCalibClear = 0x44, kParamOffsetLowRead = 0x45, kParamOffsetLowWrite = 0x46,
  kParamOffsetHighRead = 0x47, kParamOffsetHighWrite = 0x48, kParamRatioRead = 0x49,
  kParamRatioWrite = 0x4A, kParamCompRead = 0x4B, kParamCompWrite = 0x4C,
  kParamRs485Missing = 0x80, kParamRs485Error = 0x81, kParamFwRequest = 0xC1, kParamFwSize = 0xC2
};

inline uint16_t getU16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t getU32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline void putU16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void putU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Kind of a board datagram: bytes 0..1 as one u16 (a non-zero byte 1 matches no kind).
inline uint16_t packetKind(const uint8_t* p, int len) { return len >= 2 ? getU16(p) : 0; }
inline uint16_t packetSubCode(const uint8_t* p, int len) { return len >= 4 ? getU16(p + 2) : 0xFFFF; }

// Header of a computer packet: kind as a 32-bit value in bytes 0..3, the rest zero.
inline void putPcHeader(uint8_t* buf, uint8_t kind, uint16_t sub_code = 0) {
  std::memset(buf, 0, kHeaderSize);
  buf[0] = kind;
  putU16(buf + 2, sub_code);
}

// Fills a 147-byte file data packet; `len` data bytes (at most 128) are copied.
inline void makeFileData(uint8_t* pkt, const uint8_t* data, int len, uint16_t number) {
  std::memset(pkt, 0, kPcFileDataSize);
  putPcHeader(pkt, kPcFileData, 1);
  putU16(pkt + 13, number);
  if (len < 0) len = 0;
  if (len > kFileBlock) len = kFileBlock;
  putU16(pkt + 15, static_cast<uint16_t>(len));
  if (data && len > 0) std::memcpy(pkt + 17, data, static_cast<size_t>(len));
}

// Board firmware version fields.
inline int fwMajor(uint32_t v) { return static_cast<int>(v >> 24); }
inline int fwMinor(uint32_t v) { return static_cast<int>((v >> 16) & 0xFF); }
inline int fwPatch(uint32_t v) { return static_cast<int>(v & 0xFFFF); }
// Motor software version fields.
inline int mvMajor(uint32_t v) { return static_cast<int>((v >> 12) & 0xF); }
inline int mvMinor(uint32_t v) { return static_cast<int>((v >> 8) & 0xF); }
inline int mvPatch(uint32_t v) { return static_cast<int>(v & 0xFF); }

}  // namespace ecat_relay
