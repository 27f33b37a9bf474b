#include "platform/onnxrt/onnxrt.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

namespace quor {
namespace onnxrt {

std::string shapeText(const Shape& shape) {
  std::string s = "Shape: [";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

bool operatorSupported(const OperatorInfo& op) {
  // Layers of exported locomotion policies: dense layers (Gemm, MatMul/Add),
  // their activations, the splitting and joining of observations, scaling.
  static const std::set<std::string> kSupported = {
      "Add", "Concat", "Constant", "Elu", "Gather", "Gemm", "Identity", "MatMul",
      "Mul", "Relu", "Sigmoid", "Slice", "Tanh"};
  if (!op.domain.empty() && op.domain != "ai.onnx") return false;
  return kSupported.count(op.op_type) > 0;
}

struct Session::Impl {
  cv::dnn::Net net;
  std::vector<int> inputDims;
  size_t inputCount = 0;
};

Session::Session(const std::string& path) : path_(path), impl_(new Impl) {
  readModelInfo(path, inputs_, outputs_);
  // Refused here, with its name, rather than evaluated by a layer whose
  // results nothing has checked.
  std::vector<OperatorInfo> operators;
  readModelOperators(path, operators);
  for (const OperatorInfo& op : operators) {
    if (operatorSupported(op)) continue;
    throw Error("model " + path + ": operator \"" + (op.domain.empty() ? "" : op.domain + ".") + op.op_type +
                "\"" + (op.node.empty() ? "" : " (node \"" + op.node + "\")") + " is not supported");
  }
  const Shape& shape = inputs_.front().shape;
  const int64_t count = elementCount(shape);
  if (shape.empty() || std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 0; }))
    throw Error("model " + path + ": first input \"" + inputs_.front().name + "\" has open dimensions " +
                shapeText(shape));
  if (count < 0 || count > kMaxElements)
    throw Error("model " + path + ": first input \"" + inputs_.front().name + "\" declares " + shapeText(shape) +
                ", more than " + std::to_string(kMaxElements) + " elements");
  for (int64_t d : shape) impl_->inputDims.push_back(static_cast<int>(d));
  impl_->inputCount = static_cast<size_t>(count);

  // Evaluation happens on the caller's thread only.
  cv::setNumThreads(1);
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  try {
    const std::vector<char> bytes = readModelForEvaluation(path);
    impl_->net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
    impl_->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    impl_->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    // A first pass lets the network allocate its blobs now, not in the loop.
    std::vector<float> zeros(impl_->inputCount, 0.0f);
    cv::Mat blob(static_cast<int>(impl_->inputDims.size()), impl_->inputDims.data(), CV_32F, zeros.data());
    impl_->net.setInput(blob, inputs_.front().name);
    impl_->net.forward(outputs_.front().name);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {  // cv::Exception, std::bad_alloc
    throw Error("cannot load model " + path + ": " + e.what());
  }
}

Session::~Session() = default;

void Session::run(const float* input, size_t inputCount, float* output, size_t outputCount) {
  if (inputCount != impl_->inputCount)
    throw Error("model " + path_ + ": input of " + std::to_string(inputCount) + " values does not fit " +
                shapeText(inputs_.front().shape));
  try {
    cv::Mat blob(static_cast<int>(impl_->inputDims.size()), impl_->inputDims.data(), CV_32F,
                 const_cast<float*>(input));
    impl_->net.setInput(blob, inputs_.front().name);
    cv::Mat out = impl_->net.forward(outputs_.front().name);
    if (out.type() != CV_32F || !out.isContinuous())
      throw Error("model " + path_ + ": output \"" + outputs_.front().name + "\" is not a float tensor");
    if (out.total() < outputCount)
      throw Error("model " + path_ + ": output \"" + outputs_.front().name + "\" has " +
                  std::to_string(out.total()) + " values, " + std::to_string(outputCount) + " needed");
    if (outputCount) std::memcpy(output, out.ptr<float>(), outputCount * sizeof(float));
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error("model " + path_ + ": evaluation failed: " + e.what());
  }
}

}  // namespace onnxrt
}  // namespace quor
