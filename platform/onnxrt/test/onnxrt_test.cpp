#include "platform/onnxrt/onnxrt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "quor/testing/proc.h"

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
  EXPECT_EQ(quor::onnxrt::elementCount({4294967296, 4294967296}), -1);  // 2^64 does not fit
  EXPECT_EQ(quor::onnxrt::elementCount({3037000499, 3037000499}), 9223372030926249001);
  EXPECT_EQ(quor::onnxrt::elementCount({}), 1);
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

// A run of consecutive indices is one slice; the order and the negative
// indices at the end stay as the list says.
TEST(OnnxRt, GatherOfALongRunMatchesThePicks) {
  Session s(model("gather_run.onnx"));
  std::vector<float> in(5000), out(3003, -1.0f);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
  s.run(in.data(), in.size(), out.data(), out.size());
  for (size_t i = 0; i < 3000; ++i) ASSERT_EQ(out[i], 1000.0f + i) << i;
  EXPECT_EQ(out[3000], 7.0f);
  EXPECT_EQ(out[3001], 4998.0f);
  EXPECT_EQ(out[3002], 4999.0f);
}

// Files that ask for gigabytes or a million nodes are refused, with the
// reason, before anything is allocated for them: at once, whatever they say.
TEST(OnnxRt, HostileModelsAreRefusedAtOnce) {
  const struct {
    const char* file;
    const char* expect;
  } cases[] = {
      {"huge_input.onnx", "first input \"x\" declares Shape: [1, 2147483648], more than 16777216 elements"},
      {"large_input.onnx", "declares Shape: [1, 300000000], more than"},
      {"overflow_input.onnx", "declares Shape: [4294967296, 4294967296, 4], more than"},
      {"gather_1mb.onnx", "Gather index lists need more than 256 slices"},
      {"gather_far.onnx", "Gather index 4611686018427387904 out of range"},
      {"constant_no_data.onnx", "constant \"big\" holds 0 bytes of type 1 for Shape: [1000, 1000]"},
      {"constant_short.onnx", "constant \"big\" holds 8 bytes of type 1 for Shape: [4, 4]"},
      {"constant_overflow.onnx", "constant \"big\" declares Shape: [1099511627776, 1099511627776], more than"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const std::string msg = errorOf([&] { Session s(model(c.file)); });
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(msg.find(c.expect), std::string::npos) << c.file << ": " << msg;
    EXPECT_NE(msg.find(model(c.file)), std::string::npos) << c.file << ": " << msg;
    EXPECT_LT(took, quortest::promiseBound(1.0)) << c.file;
    quortest::logFigure(std::string("refusing ") + c.file, took * 1e3, "ms");
  }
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
