#pragma once
// Conversions into the integer fields of drive records: truncated toward
// zero and saturated at the field's range; NaN gives 0.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <limits>

template <class T>
inline T ecmSat(double v) {
  if (std::isnan(v)) return T(0);
  const double lo = double(std::numeric_limits<T>::min()), hi = double(std::numeric_limits<T>::max());
  if (v <= lo) return std::numeric_limits<T>::min();
  if (v >= hi) return std::numeric_limits<T>::max();
  return T(v);
}

inline uint16_t ecmGet16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t ecmGet32(const uint8_t* p) { return uint32_t(ecmGet16(p)) | (uint32_t(ecmGet16(p + 2)) << 16); }
inline void ecmPut16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void ecmPut32(uint8_t* p, uint32_t v) {
  ecmPut16(p, uint16_t(v));
  ecmPut16(p + 2, uint16_t(v >> 16));
}
