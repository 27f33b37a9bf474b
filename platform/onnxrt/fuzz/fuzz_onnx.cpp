// Model files: every reading function on any bytes, each failing only with
// onnxrt::Error. The bytes go through a file, the functions' interface.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/onnxrt/onnxrt.h"

namespace {
std::string path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  path = "/dev/shm/fuzz_onnx." + std::to_string(getpid()) + ".onnx";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  const bool written = std::fwrite(data, 1, size, f) == size;
  std::fclose(f);
  if (!written) return 0;
  using namespace quor::onnxrt;
  std::vector<TensorInfo> inputs, outputs;
  std::vector<OperatorInfo> operators;
  try {
    readModelInfo(path, inputs, outputs);
  } catch (const Error&) {
  }
  try {
    readModelOperators(path, operators);
  } catch (const Error&) {
  }
  try {
    readModelForEvaluation(path);
  } catch (const Error&) {
  }
  for (const auto& t : inputs) elementCount(t.shape);
  return 0;
}
