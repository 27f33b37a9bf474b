#include "sim/imu_sim/frame.h"

#include <cstring>

namespace imusim {
namespace {

void put_be(std::vector<uint8_t>& out, uint64_t v, int nbytes) {
  for (int i = nbytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void header(std::vector<uint8_t>& out, uint16_t id, int size) {
  put_be(out, id, 2);
  out.push_back(static_cast<uint8_t>(size));
}

template <typename T, typename U>
void put_values(std::vector<uint8_t>& out, uint16_t id, const T* v, int n) {
  static_assert(sizeof(T) == sizeof(U), "bit pattern of the same size");
  header(out, id, static_cast<int>(sizeof(T)) * n);
  for (int k = 0; k < n; ++k) {
    U u;
    std::memcpy(&u, &v[k], sizeof u);
    put_be(out, u, sizeof u);
  }
}

}  // namespace

ItemList& ItemList::u16(uint16_t id, uint16_t v) {
  header(bytes_, id, 2);
  put_be(bytes_, v, 2);
  return *this;
}

ItemList& ItemList::u32(uint16_t id, uint32_t v) {
  header(bytes_, id, 4);
  put_be(bytes_, v, 4);
  return *this;
}

ItemList& ItemList::floats(uint16_t id, const float* v, int n) {
  put_values<float, uint32_t>(bytes_, id, v, n);
  return *this;
}

ItemList& ItemList::doubles(uint16_t id, const double* v, int n) {
  put_values<double, uint64_t>(bytes_, id, v, n);
  return *this;
}

ItemList& ItemList::raw(uint16_t id, const std::vector<uint8_t>& data) {
  header(bytes_, id, static_cast<int>(data.size()));
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  return *this;
}

std::vector<uint8_t> encode_frame(uint8_t msg_id, const std::vector<uint8_t>& payload, uint8_t bus_id) {
  std::vector<uint8_t> f = {0xFA, bus_id, msg_id};
  if (payload.size() < 0xFF) {
    f.push_back(static_cast<uint8_t>(payload.size()));
  } else {
    f.push_back(0xFF);
    put_be(f, payload.size(), 2);
  }
  f.insert(f.end(), payload.begin(), payload.end());
  uint32_t sum = 0;
  for (size_t i = 1; i < f.size(); ++i) sum += f[i];
  f.push_back(static_cast<uint8_t>(-sum & 0xFF));
  return f;
}

std::vector<uint8_t> measurement_frame(const Sample& s) {
  ItemList items;
  items.u16(0x1020, s.counter)
      .u32(0x1060, s.time)
      .floats(0x2010, s.quat, 4)
      .floats(0x8020, s.gyro, 3)
      .floats(0x4020, s.acc, 3)
      .floats(0xC020, s.mag, 3)
      .u32(0xE020, s.status);
  return encode_frame(0x36, items.bytes());
}

}  // namespace imusim
