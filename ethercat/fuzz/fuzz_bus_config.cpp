// Bus configuration files as the EtherCAT master reads them at start.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "ethercat/src/ecm_config.h"

namespace {
std::string path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  path = "/dev/shm/fuzz_bus_config." + std::to_string(getpid()) + ".xml";
  // Logs go below a folder of our own, never to the robot's.
  char root[] = "/dev/shm/fuzz_bus_config.XXXXXX";
  if (mkdtemp(root)) {
    setenv("QUOR_ROOT", root, 1);
    setenv("QUOR_IMPTDATA", root, 1);
  }
  // The reader says what it refuses on standard output.
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  const bool written = std::fwrite(data, 1, size, f) == size;
  std::fclose(f);
  if (!written) return 0;
  *EcConfigFileGetMasterInfo() = EcConfigMasterInfo{};
  std::unique_ptr<ecat_driver_obj> driver(new ecat_driver_obj());
  EcConfigFileLoad(path.c_str(), driver.get());
  EcConfigFileRelease(driver.get());
  return 0;
}
