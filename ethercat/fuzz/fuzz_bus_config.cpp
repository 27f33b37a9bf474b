// Bus configuration files as the EtherCAT master reads them at start.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "ethercat/src/ecm_config.h"
#include "quor/testing/fuzz_file.h"

// Debian's Mini-XML (3.3.1) leaks the nodes it was reading when it refuses a
// file (a tag cut short, a second root element) and returns no tree: the
// reader has nothing of it to free. That the reader frees the trees it gets
// is checked by its tests, with leak detection on.
extern "C" const char* __lsan_default_suppressions() { return "leak:libmxml.so\n"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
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
  static const quortest::FuzzFile file("fuzz_bus_config", ".xml");
  if (!file.write(data, size)) return 0;
  *EcConfigFileGetMasterInfo() = EcConfigMasterInfo{};
  std::unique_ptr<ecat_driver_obj> driver(new ecat_driver_obj());
  EcConfigFileLoad(file.path().c_str(), driver.get());
  EcConfigFileRelease(driver.get());
  return 0;
}
