#include "platform/onnxrt/onnxrt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

using quor::onnxrt::Error;
using quor::onnxrt::Session;
using quor::onnxrt::Shape;

namespace {

std::string model(const std::string& name) {
  const char* dir = std::getenv("ONNXRT_TEST_MODELS");
  return std::string(dir ? dir : ".") + "/" + name;
}

nlohmann::json reference() {
  std::ifstream in(model("reference.json"));
  return nlohmann::json::parse(in);
}

// Runs f and returns the message of the Error it throws ("" when none).
template <class F>
std::string errorOf(F f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(OnnxRt, ShapeHelpers) {
  EXPECT_EQ(quor::onnxrt::shapeText({1, 45}), "Shape: [1, 45]");
  EXPECT_EQ(quor::onnxrt::shapeText({}), "Shape: []");
  EXPECT_EQ(quor::onnxrt::elementCount({1, 30, 50}), 1500);
  EXPECT_EQ(quor::onnxrt::elementCount({-1, 4}), -1);
}

TEST(OnnxRt, MlpMatchesNumpyReference) {
  Session s(model("mlp.onnx"));
  ASSERT_EQ(s.inputs().size(), 1u);  // the weights are not inputs
  EXPECT_EQ(s.inputs()[0].name, "nn_input");
  EXPECT_EQ(s.inputs()[0].shape, (Shape{1, 45}));
  ASSERT_EQ(s.outputs().size(), 1u);
  EXPECT_EQ(s.outputs()[0].name, "nn_output");
  EXPECT_EQ(s.outputs()[0].shape, (Shape{1, 6}));

  auto ref = reference()["mlp"];
  std::vector<float> in = ref["input"].get<std::vector<float>>();
  std::vector<float> want = ref["output"].get<std::vector<float>>();
  std::vector<float> out(6, 0.0f);
  s.run(in.data(), in.size(), out.data(), out.size());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], want[i], 1e-4) << i;

  // Repeated runs give the same answer; a shorter copy takes the first values.
  std::vector<float> first(2, 0.0f);
  s.run(in.data(), in.size(), first.data(), first.size());
  EXPECT_FLOAT_EQ(first[0], out[0]);
  EXPECT_FLOAT_EQ(first[1], out[1]);
}

// Slice, Gather, Concat, MatMul/Add, Tanh, Sigmoid, Relu, Elu and Mul in the
// layout of an exported policy, against numpy's double-precision evaluation.
TEST(OnnxRt, TrainedPolicyLayoutMatchesNumpyReference) {
  Session s(model("trained_policy.onnx"));
  ASSERT_EQ(s.inputs().size(), 1u);
  EXPECT_EQ(s.inputs()[0].shape, (Shape{1, 45}));
  EXPECT_EQ(s.outputs()[0].shape, (Shape{1, 6}));
  const auto cases = reference()["trained_policy"];
  ASSERT_EQ(cases.size(), 3u);
  for (size_t n = 0; n < cases.size(); ++n) {
    std::vector<float> in = cases[n]["input"].get<std::vector<float>>();
    std::vector<double> want = cases[n]["output"].get<std::vector<double>>();
    std::vector<float> out(6, 0.0f);
    s.run(in.data(), in.size(), out.data(), out.size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], want[i], 1e-5) << "case " << n << " output " << i;
  }
}

TEST(OnnxRt, GatherOfIndexListsKeepsTheirOrderAndRank) {
  Session s(model("picks.onnx"));
  std::vector<float> in(10), out(3, 0.0f);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 10.0f + static_cast<float>(i);
  s.run(in.data(), in.size(), out.data(), out.size());
  EXPECT_EQ(out, (std::vector<float>{15.0f, 19.0f, 10.0f}));
}

TEST(OnnxRt, OperatorsAreListedInFileOrder) {
  std::vector<quor::onnxrt::OperatorInfo> ops;
  quor::onnxrt::readModelOperators(model("custom_op.onnx"), ops);
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.front().op_type, "Constant");
  EXPECT_EQ(ops.back().op_type, "FastGelu");
  EXPECT_EQ(ops.back().domain, "com.example");
  EXPECT_FALSE(quor::onnxrt::operatorSupported(ops.back()));
  EXPECT_TRUE(quor::onnxrt::operatorSupported({"Elu", "ai.onnx", ""}));
  EXPECT_FALSE(quor::onnxrt::operatorSupported({"Elu", "com.example", ""}));
}

TEST(OnnxRt, EchoRepeatsInput) {
  Session s(model("echo.onnx"));
  std::vector<float> in(54), out(54, -1.0f);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * i - 3.0f;
  s.run(in.data(), in.size(), out.data(), out.size());
  EXPECT_EQ(out, in);
}

TEST(OnnxRt, SecondInputIsListedButOnlyTheFirstIsFed) {
  Session s(model("two_inputs.onnx"));
  ASSERT_EQ(s.inputs().size(), 2u);
  EXPECT_EQ(s.inputs()[0].name, "first");
  EXPECT_EQ(s.inputs()[1].name, "second");
  EXPECT_EQ(s.inputs()[1].shape, (Shape{1, 7}));
  std::vector<float> in(200, 0.1f), out(3);
  EXPECT_NO_THROW(s.run(in.data(), in.size(), out.data(), out.size()));
}

TEST(OnnxRt, ErrorsCarryAMessage) {
  struct Case {
    const char* what;
    std::function<void()> f;
    const char* expect;
  };
  std::vector<float> buf(100, 0.0f);
  std::vector<Case> cases = {
      {"missing file", [] { Session s(model("nope.onnx")); }, "cannot open model file"},
      {"not a model", [] { Session s(model("garbage.onnx")); }, "invalid model file"},
      {"truncated", [] { Session s(model("truncated.onnx")); }, "invalid model file"},
      {"operator not run", [] { Session s(model("unsupported_op.onnx")); }, "operator \"Erf\" is not supported"},
      {"operator of another domain", [] { Session s(model("custom_op.onnx")); },
       "operator \"com.example.FastGelu\" is not supported"},
      {"open dimension", [] { Session s(model("symbolic.onnx")); }, "open dimensions Shape: [-1, 4]"},
      {"input too short",
       [&] {
         Session s(model("echo.onnx"));
         s.run(buf.data(), 53, buf.data(), 1);
       },
       "input of 53 values does not fit Shape: [1, 54]"},
      {"output too long",
       [&] {
         Session s(model("mlp.onnx"));
         s.run(buf.data(), 45, buf.data(), 7);
       },
       "has 6 values, 7 needed"},
  };
  for (auto& c : cases) {
    std::string msg = errorOf(c.f);
    EXPECT_NE(msg.find(c.expect), std::string::npos) << c.what << ": " << msg;
  }
}

TEST(OnnxRt, ReadModelInfoListsSymbolicDimsAsOpen) {
  std::vector<quor::onnxrt::TensorInfo> in, out;
  quor::onnxrt::readModelInfo(model("symbolic.onnx"), in, out);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].shape, (Shape{-1, 4}));
  EXPECT_EQ(out[0].name, "y");
}
