#pragma once
// Policy-model runtime: one ONNX model file (read with libonnx's classes),
// its input and output names and shapes as the file declares them, and
// evaluation of one float input tensor to one float output tensor on the
// calling thread (OpenCV's dnn module).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quor {
namespace onnxrt {

// Every failure (unreadable or invalid model, unsupported operator, input
// that does not fit, missing output) is raised as this, with a message.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Dimensions of a tensor; a dimension the file leaves open is -1.
using Shape = std::vector<int64_t>;

struct TensorInfo {
  std::string name;
  Shape shape;
};

// One node of a model's graph.
struct OperatorInfo {
  std::string op_type;
  std::string domain;  // "" or "ai.onnx" for the standard operators
  std::string node;    // the node's name, often empty
};

// Number of elements of a shape; -1 when a dimension is open or negative or
// the product does not fit in 64 bits.
int64_t elementCount(const Shape& shape);
// Most elements a model's first input or any of its constants may declare:
// a larger one is refused before anything is allocated for it.
constexpr int64_t kMaxElements = int64_t{1} << 24;
// "Shape: [1, 45]".
std::string shapeText(const Shape& shape);

// Reads only the declared graph inputs (initializers excluded) and outputs of
// an ONNX file. Throws Error when the file is not a readable ONNX model.
void readModelInfo(const std::string& path, std::vector<TensorInfo>& inputs,
                   std::vector<TensorInfo>& outputs);

// The nodes of an ONNX file's main graph, in file order. Throws Error.
void readModelOperators(const std::string& path, std::vector<OperatorInfo>& operators);

// The model file's bytes as the evaluator takes them: a Gather with a
// constant list of indices becomes one Slice per run of consecutive indices
// and a Concat (at most 256 slices per model). Throws Error also for a
// constant above kMaxElements, whose data does not match its shape or lies in
// another file.
std::vector<char> readModelForEvaluation(const std::string& path);

// True for the standard operators that the layer evaluates and whose
// results the tests compare with an independent reference.
bool operatorSupported(const OperatorInfo& op);

class Session {
 public:
  // Loads and prepares the model. Throws Error, also for a model with an
  // operator that operatorSupported() refuses (the message names it).
  explicit Session(const std::string& path);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& path() const { return path_; }
  const std::vector<TensorInfo>& inputs() const { return inputs_; }
  const std::vector<TensorInfo>& outputs() const { return outputs_; }

  // Feeds `input` (inputCount floats, read in place) as the first input with
  // that input's declared shape, evaluates the first output and copies its
  // first outputCount values into `output`. Throws Error when the input count
  // differs from the shape's element count, when the output holds fewer than
  // outputCount values, or when evaluation fails.
  void run(const float* input, std::size_t inputCount, float* output, std::size_t outputCount);

 private:
  struct Impl;
  std::string path_;
  std::vector<TensorInfo> inputs_;
  std::vector<TensorInfo> outputs_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace onnxrt
}  // namespace quor
