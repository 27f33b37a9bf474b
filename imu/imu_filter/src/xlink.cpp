#include "imu/imu_filter/src/xlink.h"

#include <cstring>

uint16_t get_d16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t get_d32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

uint64_t get_d64(const uint8_t* p) {
  return (static_cast<uint64_t>(get_d32(p)) << 32) | get_d32(p + 4);
}

float get_float(const uint8_t* p) {
  uint32_t u = get_d32(p);
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

double get_double(const uint8_t* p) {
  uint64_t u = get_d64(p);
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

bool xlink_parse(xlink_status& st, uint8_t byte) {
  switch (st.state) {
    case 0:
      if (byte == XLINK_PREAMBLE) {
        st.sum = 0;
        st.state = 1;
      }
      return false;
    case 1:
      st.sum += byte;
      st.state = (byte == XLINK_BUS_ID) ? 2 : 0;
      return false;
    case 2:
      st.msg_id = byte;
      st.sum += byte;
      st.state = 3;
      return false;
    case 3:
      st.sum += byte;
      st.length = byte;
      st.index = 0;
      if (byte == 0xFF) {
        st.ext_length = 0;
        st.ext_count = 0;
        st.state = 4;
      } else {
        st.state = (byte == 0) ? 6 : 5;
      }
      return false;
    case 4:
      st.sum += byte;
      st.ext_length = static_cast<uint16_t>((st.ext_length << 8) + byte);
      if (++st.ext_count == 2) {
        st.length = st.ext_length;
        if (st.length > XLINK_MAX_PAYLOAD)
          st.state = 0;  // cannot be held: drop it and wait for the next preamble
        else
          st.state = (st.length == 0) ? 6 : 5;
      }
      return false;
    case 5:
      st.sum += byte;
      st.payload[st.index++] = byte;
      if (st.index >= st.length) st.state = 6;
      return false;
    case 6:
      st.sum += byte;
      st.state = 0;
      return (st.sum & 0xFF) == 0;
    default:
      st.state = 0;
      return false;
  }
}

namespace {

void read_floats(const uint8_t* d, double* out, int n) {
  for (int k = 0; k < n; ++k) out[k] = get_float(d + 4 * k);
}

void read_doubles(const uint8_t* d, double* out, int n) {
  for (int k = 0; k < n; ++k) out[k] = get_double(d + 8 * k);
}

// Decodes one item whose data (size bytes) lies inside the payload. An item
// shorter than the values its identifier implies is skipped.
void decode_item(uint16_t id, const uint8_t* d, uint8_t size, xlink_data& out) {
  switch (id) {
    case 0x1020:
      if (size >= 2) out.packet_counter = get_d16(d);
      break;
    case 0x1060:
      if (size >= 4) out.sample_time = get_d32(d);
      break;
    case 0x2010:
      if (size >= 16) read_floats(d, out.quat, 4);
      break;
    case 0x2013:
      if (size >= 32) read_doubles(d, out.quat, 4);
      break;
    case 0x8020:
    case 0x8040:
      if (size >= 12) read_floats(d, out.gyro, 3);
      break;
    case 0x8023:
      if (size >= 24) read_doubles(d, out.gyro, 3);
      break;
    case 0x4020:
    case 0x4040:
      if (size >= 12) read_floats(d, out.acc, 3);
      break;
    case 0x4023:
      if (size >= 24) read_doubles(d, out.acc, 3);
      break;
    case 0xC020:
    case 0xC030:
      if (size >= 12) read_floats(d, out.mag, 3);
      break;
    case 0xC023:
    case 0xC033:
      if (size >= 24) read_doubles(d, out.mag, 3);
      break;
    case 0xE020:
      if (size >= 4) out.status = get_d32(d);
      break;
    default:
      break;
  }
}

}  // namespace

void xlink_decode(const uint8_t* payload, uint16_t length, xlink_data& data) {
  uint32_t off = 0;
  while (off < length) {
    if (off + 3 > length) break;  // item header cut off
    const uint16_t id = get_d16(payload + off);
    const uint8_t size = payload[off + 2];
    if (off + 3 + size > length) break;  // item data runs past the payload
    decode_item(id, payload + off + 3, size, data);
    off += size + 3u;
  }
}
