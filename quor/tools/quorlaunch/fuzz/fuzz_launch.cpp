// Launch files: any text through the launcher's reader, which refuses a
// malformed file with an exception and nothing else.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "quor/testing/fuzz_file.h"
#include "quor/tools/quorlaunch/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quortest::FuzzFile file("fuzz_launch", ".yaml");
  if (!file.write(data, size)) return 0;
  try {
    quor::launch::Parser::load(file.path());
  } catch (const std::exception&) {
  }
  return 0;
}
