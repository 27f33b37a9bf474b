// Model files: every reading function on any bytes, each failing only with
// onnxrt::Error. The bytes go through a file, the functions' interface.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/onnxrt/onnxrt.h"
#include "quor/testing/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quortest::FuzzFile file("fuzz_onnx", ".onnx");
  if (!file.write(data, size)) return 0;
  const std::string& path = file.path();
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
