// Motor fault codes and texts, and the peak-torque filter.
#include <cmath>
#include <limits>

#include "ecat_relay/include/ecat_relay_node/ecat_relay.h"

const char* ecat_relay_error_text(int code) {
  switch (code) {
    case 0xF001: return "Motor RS485 communication timeout.";
    case 0xF002: return "Power on timeout.";
    case 0xF003: return "Driver error happened.";
    case 0xF004: return "Power on failed: Driver not ready.";
    case 0xF005: return "Power on failed: Driver in fault state.";
    case 0xF006: return "Power on failed: Driver in warning state.";
    case 0xF007: return "Power on failed: Servo on failed.";
    case 0xF008: return "Encoder count delta overlimit.";
    case 0xF009: return "Motor over heat.";
    case 0xF00A: return "Motor operational amplifier error.";
    case 0xF00B: return "Motor under voltage.";
    case 0xF00C: return "Motor temperature sensor error.";
    case 0xF00D: return "Motor over voltage.";
    case 0xF00E: return "Motor peak torque overlimit.";
    case 0xF00F: return "Motor rate torque overlimit.";
    case 0xF010: return "Motor mos error.";
    case 0xF011: return "Motor eeprom error.";
    case 0xF012: return "Motor flash error.";
    case 0xF100: return "Master nic init error.";
    case 0xF101: return "No slaves found.";
    case 0xF102: return "Not all slaves reached pre operational state.";
    case 0xF103: return "Not all slaves reached safe operational state.";
    case 0xF104: return "Not all slaves reached operational state.";
    case 0xF105: return "EtherCAT cable disconnection.";
    case 0xF106: return "EtherCAT node missing.";
    case 0xF107: return "Unsupported EtherCAT slave manufactor.";
    case 0xF108: return "Line crossed.";
    default: return "No text found.";
  }
}

int ecat_relay_error_escape(int bits, int kind) {
  if (kind == 1) {
    switch (bits) {
      case 0x01: return 0xF00B;
      case 0x02: return 0xF00D;
      case 0x04: return 0xF009;
      default: return bits;
    }
  }
  if (kind == 2) {
    switch (bits) {
      case 0x02: return 0xF009;
      case 0x04: return 0xF010;
      case 0x08: return 0xF00A;
      case 0x10: return 0xF00B;
      case 0x20: return 0xF00C;
      case 0x40: return 0xF011;
      case 0x80: return 0xF012;
      default: return bits;
    }
  }
  return 0;
}

void ecat_relay_filter_init(ECAT_RELAY_FILTER_Typedef* f, uint32_t window, uint32_t decimation) {
  f->window = window > 8192 ? 8192 : window;
  f->decimation = decimation;
  f->position = 0;
  f->counter = 0;
  f->mean = 0.0f;
  for (float& s : f->samples) s = 0.0f;
}

void ecat_relay_filter_sample(ECAT_RELAY_FILTER_Typedef* f, float x) {
  if (f->window == 0) return;
  f->samples[f->position % f->window] = std::fabs(x);
  f->position = (f->position + 1) % f->window;
}

float ecat_relay_filter(ECAT_RELAY_FILTER_Typedef* f) {
  if (f->window == 0) {
    f->mean = std::numeric_limits<float>::quiet_NaN();
    return f->mean;
  }
  double sum = 0.0;
  for (uint32_t i = 0; i < f->window; ++i) sum += f->samples[i];
  f->mean = static_cast<float>(sum / f->window);
  return f->mean;
}
