#pragma once
// Reader of the IMU's binary serial frames (preamble 0xFA, bus id 0xFF,
// message id, length, optional extended length, payload, checksum) and the
// decoder of the measurement-data items of message 0x36.
#include <cstdint>

constexpr uint8_t XLINK_PREAMBLE = 0xFA;
constexpr uint8_t XLINK_BUS_ID = 0xFF;
constexpr uint8_t XLINK_MTDATA2 = 0x36;
constexpr uint16_t XLINK_MAX_PAYLOAD = 4096;

struct xlink_status {
  uint8_t state = 0;  // 0 preamble, 1 bus id, 2 message id, 3 length, 4 ext length, 5 payload, 6 checksum
  uint8_t msg_id = 0;
  uint16_t length = 0;
  uint16_t ext_length = 0;
  uint32_t sum = 0;
  uint16_t index = 0;
  uint8_t ext_count = 0;
  uint8_t payload[XLINK_MAX_PAYLOAD] = {};
};

struct xlink_data {
  uint16_t packet_counter = 0;
  uint32_t sample_time = 0;  // units of 100 us
  double quat[4] = {};       // w, x, y, z
  double gyro[3] = {};       // rad/s
  double acc[3] = {};        // m/s^2
  double mag[3] = {};
  uint32_t status = 0;
};

// Feeds one byte; true exactly when it completed a frame with a correct checksum.
// Message id, length and payload then describe that frame until the next byte.
bool xlink_parse(xlink_status& st, uint8_t byte);

// Walks the data items of a measurement payload into `data`. Fields without an
// item keep their previous value. Never reads past `length` bytes.
void xlink_decode(const uint8_t* payload, uint16_t length, xlink_data& data);

uint16_t get_d16(const uint8_t* p);
uint32_t get_d32(const uint8_t* p);
uint64_t get_d64(const uint8_t* p);
float get_float(const uint8_t* p);
double get_double(const uint8_t* p);
