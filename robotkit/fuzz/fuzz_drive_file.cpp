// Drive parameter files and the texts the robot manager is asked to write
// into the robot data folder: read as the back-ends read a drive file, and
// checked as the robot manager checks a text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "quor/testing/fuzz_file.h"
#include "robotkit/drive_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quortest::FuzzFile file("fuzz_drive_file", ".yaml");
  if (!file.write(data, size)) return 0;
  robotkit::DriveFile record;
  robotkit::readDriveFile(file.path(), record);
  robotkit::checkDriveFile(record);
  const std::string text(reinterpret_cast<const char*>(data), size);
  robotkit::firstUnknownDriveKey(text);
  robotkit::checkDriveText(text);
  return 0;
}
