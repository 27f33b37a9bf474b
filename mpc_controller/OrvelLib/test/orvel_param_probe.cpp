// Links libOrvelLib and reports the global parameter record from main (used
// by the parameter tests as a process).
#include <cstdio>

#include "SRGB_MPC/SRGB_MPC.h"

int main() {
  std::printf("probe main reached horizons=%d urdf=%s\n", param.horizons, param.urdf.c_str());
  return 0;
}
