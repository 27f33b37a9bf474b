// Launch files: any text through the launcher's reader, which refuses a
// malformed file with an exception and nothing else.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "quor/tools/quorlaunch/parser.h"

namespace {
std::string path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  path = "/dev/shm/fuzz_launch." + std::to_string(getpid()) + ".yaml";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  const bool written = std::fwrite(data, 1, size, f) == size;
  std::fclose(f);
  if (!written) return 0;
  try {
    quor::launch::Parser::load(path);
  } catch (const std::exception&) {
  }
  return 0;
}
