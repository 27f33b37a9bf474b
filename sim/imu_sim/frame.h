#pragma once
// Encoder of the IMU's binary measurement frames, as the device streams them.
#include <cstdint>
#include <vector>

namespace imusim {

// Data items of a measurement payload: 16-bit identifier, size byte, big-endian data.
class ItemList {
 public:
  ItemList& u16(uint16_t id, uint16_t v);
  ItemList& u32(uint16_t id, uint32_t v);
  ItemList& floats(uint16_t id, const float* v, int n);
  ItemList& doubles(uint16_t id, const double* v, int n);
  ItemList& raw(uint16_t id, const std::vector<uint8_t>& data);
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Whole frame: preamble, bus id, message id, length (extended above 254),
// payload and the checksum that makes the sum from the bus id on 0 mod 256.
std::vector<uint8_t> encode_frame(uint8_t msg_id, const std::vector<uint8_t>& payload,
                                  uint8_t bus_id = 0xFF);

struct Sample {
  uint16_t counter = 0;
  uint32_t time = 0;  // units of 100 us
  float quat[4] = {1.0f, 0.0f, 0.0f, 0.0f};
  float gyro[3] = {};
  float acc[3] = {};
  float mag[3] = {};
  uint32_t status = 0;
};

// Message 0x36 with counter, sample time, quaternion, rate of turn,
// acceleration, magnetic field and status items.
std::vector<uint8_t> measurement_frame(const Sample& s);

}  // namespace imusim
