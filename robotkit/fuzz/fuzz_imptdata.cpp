// Robot data files: the same bytes as the serial number, joint offset and
// joint limit files of a robot data folder, read as the programs read them.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "quor/testing/fuzz_file.h"
#include "robotkit/imptdata.h"

namespace {
std::string dir;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char t[] = "/dev/shm/fuzz_imptdata.XXXXXX";
  if (!mkdtemp(t)) return 0;
  dir = t;
  setenv("QUOR_IMPTDATA", t, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const char* name : {"sn.yaml", "joint_offset.yaml", "joint_limit.yaml"})
    if (!quortest::writeBytes(dir + "/" + name, data, size)) return 0;
  const std::string sn = robotkit::ImptData::getSN();
  robotkit::ImptData::getRobotModel(sn);
  robotkit::ImptData::getDriveFileName(sn);
  robotkit::ImptData::getJointOffset();
  robotkit::ImptData::getJointLimit();
  return 0;
}
