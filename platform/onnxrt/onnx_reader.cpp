// Model files read with ONNX's own classes (libonnx's ModelProto): the
// graph's declared inputs and outputs with their shapes, its operators, the
// checks of every constant before the evaluator allocates anything, and the
// rewrite of the few nodes the evaluator cannot take as they are.
#include <onnx/onnx_pb.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "platform/onnxrt/onnxrt.h"

namespace quor {
namespace onnxrt {

int64_t elementCount(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0 || __builtin_mul_overflow(n, d, &n)) return -1;
  }
  return n;
}

namespace {

// What a model file says, parsed once.
struct ModelFile {
  std::string path;
  std::string bytes;
  onnx::ModelProto model;
};

[[noreturn]] void invalid(const std::string& path, const std::string& why) {
  throw Error("invalid model file " + path + ": " + why);
}

ModelFile load(const std::string& path) {
  ModelFile f;
  f.path = path;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot open model file " + path);
    f.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) throw Error("cannot read model file " + path);
  }
  // Protobuf refuses messages of 2 GiB and more and nests at most 100 deep.
  if (f.bytes.size() >= (size_t{1} << 31)) invalid(path, "larger than 2 GiB");
  if (!f.model.ParseFromString(f.bytes)) invalid(path, "not an ONNX model (protobuf parse failed)");
  if (!f.model.has_graph()) invalid(path, "no graph with inputs and outputs");
  return f;
}

Shape shapeOf(const onnx::ValueInfoProto& v) {
  Shape shape;
  if (!v.type().has_tensor_type() || !v.type().tensor_type().has_shape()) return shape;
  for (const auto& d : v.type().tensor_type().shape().dim())
    shape.push_back(d.has_dim_value() ? d.dim_value() : -1);  // symbolic or absent: open
  return shape;
}

bool standardDomain(const std::string& d) { return d.empty() || d == "ai.onnx"; }

// Bytes per element of the fixed-width types; 0 for the others.
size_t elementWidth(int type) {
  using T = onnx::TensorProto;
  switch (type) {
    case T::UINT8: case T::INT8: case T::BOOL: return 1;
    case T::UINT16: case T::INT16: case T::FLOAT16: case T::BFLOAT16: return 2;
    case T::FLOAT: case T::INT32: case T::UINT32: return 4;
    case T::DOUBLE: case T::INT64: case T::UINT64: case T::COMPLEX64: return 8;
    case T::COMPLEX128: return 16;
    default: return 0;
  }
}

// Values the typed fields of a tensor hold, in elements of its type.
int64_t listedValues(const onnx::TensorProto& t) {
  using T = onnx::TensorProto;
  switch (t.data_type()) {
    case T::FLOAT: return t.float_data_size();
    case T::COMPLEX64: return t.float_data_size() / 2;
    case T::DOUBLE: return t.double_data_size();
    case T::COMPLEX128: return t.double_data_size() / 2;
    case T::INT64: return t.int64_data_size();
    case T::UINT32: case T::UINT64: return t.uint64_data_size();
    case T::STRING: return t.string_data_size();
    default: return t.int32_data_size();
  }
}

// A constant's shape is bounded and its data is what the shape declares, in
// the file itself: what the evaluator allocates from it is then bounded too.
void checkConstant(const std::string& path, const onnx::TensorProto& t) {
  const std::string what = "constant \"" + t.name() + "\"";
  const Shape dims(t.dims().begin(), t.dims().end());
  const int64_t count = elementCount(dims);
  if (count < 0 || count > kMaxElements)
    invalid(path, what + " declares " + shapeText(dims) + ", more than " + std::to_string(kMaxElements) +
                      " elements");
  if (t.data_location() == onnx::TensorProto::EXTERNAL || t.external_data_size() > 0)
    invalid(path, what + " keeps its data in another file");
  const size_t width = elementWidth(t.data_type());
  if (t.has_raw_data()) {
    if (width == 0 || t.raw_data().size() != static_cast<size_t>(count) * width)
      invalid(path, what + " holds " + std::to_string(t.raw_data().size()) + " bytes of type " +
                        std::to_string(t.data_type()) + " for " + shapeText(dims));
  } else if (listedValues(t) != count) {
    invalid(path, what + " holds " + std::to_string(listedValues(t)) + " values for " + shapeText(dims));
  }
}

void checkConstants(const ModelFile& f) {
  const onnx::GraphProto& g = f.model.graph();
  for (const auto& t : g.initializer()) checkConstant(f.path, t);
  for (const auto& t : g.sparse_initializer()) {
    (void)t;
    invalid(f.path, "sparse constants are not supported");
  }
  for (const auto& n : g.node())
    for (const auto& a : n.attribute()) {
      if (a.has_t()) checkConstant(f.path, a.t());
      for (const auto& t : a.tensors()) checkConstant(f.path, t);
      if (a.has_g() || a.graphs_size() > 0) invalid(f.path, "node \"" + n.name() + "\" holds a subgraph");
    }
}

}  // namespace

void readModelOperators(const std::string& path, std::vector<OperatorInfo>& operators) {
  const ModelFile f = load(path);
  operators.clear();
  for (const auto& n : f.model.graph().node()) operators.push_back({n.op_type(), n.domain(), n.name()});
}

void readModelInfo(const std::string& path, std::vector<TensorInfo>& inputs,
                   std::vector<TensorInfo>& outputs) {
  const ModelFile f = load(path);
  const onnx::GraphProto& g = f.model.graph();
  inputs.clear();
  outputs.clear();
  // Older exporters also list the weights as graph inputs.
  std::set<std::string> initializers;
  for (const auto& t : g.initializer()) initializers.insert(t.name());
  for (const auto& v : g.input())
    if (!initializers.count(v.name())) inputs.push_back({v.name(), shapeOf(v)});
  for (const auto& v : g.output()) outputs.push_back({v.name(), shapeOf(v)});
  if (inputs.empty() || outputs.empty()) invalid(path, "no graph with inputs and outputs");
}

}  // namespace onnxrt
}  // namespace quor

// ---------------------------------------------------------------------------
// Rewriting for the evaluator: a Gather whose indices are a constant list
// (what exporters write for picking observation entries, `x[:, [3, 7]]`)
// becomes one Slice per run of consecutive indices and a Concat along the
// same axis. The result is the same tensor; the evaluator only runs Gather
// with a single index.

namespace quor {
namespace onnxrt {
namespace {

// Slices the rewrite may add over a whole model: each costs the evaluator
// far more than its bytes in the file.
constexpr size_t kMaxGatherSlices = 256;
// Indices beyond what any tensor the evaluator holds can have.
constexpr int64_t kMaxIndex = int64_t{1} << 31;

// The values of a one-dimensional integer tensor; false for any other
// (called on checked constants only).
bool intList(const onnx::TensorProto& t, std::vector<int64_t>& values) {
  if (t.dims_size() != 1) return false;
  values.clear();
  if (t.data_type() == onnx::TensorProto::INT64) {
    if (t.has_raw_data()) {
      values.resize(t.raw_data().size() / 8);
      if (!values.empty()) std::memcpy(values.data(), t.raw_data().data(), values.size() * 8);
    } else {
      values.assign(t.int64_data().begin(), t.int64_data().end());
    }
  } else if (t.data_type() == onnx::TensorProto::INT32) {
    if (t.has_raw_data()) {
      for (size_t i = 0; i + 4 <= t.raw_data().size(); i += 4) {
        int32_t v;
        std::memcpy(&v, t.raw_data().data() + i, 4);
        values.push_back(v);
      }
    } else {
      values.assign(t.int32_data().begin(), t.int32_data().end());
    }
  } else {
    return false;
  }
  return !values.empty();
}

onnx::TensorProto int64Scalar1d(const std::string& name, int64_t v) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(onnx::TensorProto::INT64);
  t.add_dims(1);
  t.add_int64_data(v);
  return t;
}

int64_t axisOf(const onnx::NodeProto& n) {
  for (const auto& a : n.attribute())
    if (a.name() == "axis") return a.i();
  return 0;
}

// A run of consecutive indices of one sign: [first, first + length).
struct Run {
  int64_t first, length;
};

std::vector<Run> runsOf(const std::string& path, const std::vector<int64_t>& indices) {
  std::vector<Run> runs;
  for (int64_t i : indices) {
    if (i < -kMaxIndex || i >= kMaxIndex) invalid(path, "Gather index " + std::to_string(i) + " out of range");
    if (!runs.empty()) {
      Run& r = runs.back();
      const int64_t next = r.first + r.length;
      if (i == next && (next < 0) == (r.first < 0)) {
        ++r.length;
        continue;
      }
    }
    runs.push_back({i, 1});
  }
  return runs;
}

// The graph with every constant-list Gather replaced; false when none was.
bool rewriteGraph(const std::string& path, onnx::GraphProto& g) {
  std::map<std::string, std::vector<int64_t>> constants;
  std::vector<int64_t> values;
  for (const auto& t : g.initializer())
    if (intList(t, values)) constants[t.name()] = values;
  google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
  size_t slices = 0;
  int count = 0;
  for (auto& node : *g.mutable_node()) {
    if (node.op_type() == "Constant" && standardDomain(node.domain()) && node.output_size() == 1)
      for (const auto& a : node.attribute())
        if (a.name() == "value" && a.has_t() && intList(a.t(), values)) constants[node.output(0)] = values;
    auto list = node.input_size() == 2 ? constants.find(node.input(1)) : constants.end();
    if (node.op_type() != "Gather" || !standardDomain(node.domain()) || node.output_size() != 1 ||
        list == constants.end()) {
      *nodes.Add() = std::move(node);
      continue;
    }
    const std::vector<Run> runs = runsOf(path, list->second);
    slices += runs.size();
    if (slices > kMaxGatherSlices)
      invalid(path, "Gather index lists need more than " + std::to_string(kMaxGatherSlices) + " slices");
    const int64_t axis = axisOf(node);
    const std::string base = "__quor_gather" + std::to_string(count++) + "_";
    const std::string axes = base + "axes";
    *g.add_initializer() = int64Scalar1d(axes, axis);
    onnx::NodeProto concat;
    for (size_t k = 0; k < runs.size(); ++k) {
      const Run& r = runs[k];
      const int64_t end = r.first + r.length;
      const std::string starts = base + "start" + std::to_string(k), ends = base + "end" + std::to_string(k);
      *g.add_initializer() = int64Scalar1d(starts, r.first);
      *g.add_initializer() = int64Scalar1d(ends, end == 0 ? INT64_MAX : end);
      onnx::NodeProto* slice = nodes.Add();
      slice->set_op_type("Slice");
      slice->set_name(base + "slice" + std::to_string(k));
      for (const std::string& in : {node.input(0), starts, ends, axes}) slice->add_input(in);
      const std::string part = runs.size() == 1 ? node.output(0) : base + "part" + std::to_string(k);
      slice->add_output(part);
      concat.add_input(part);
    }
    if (runs.size() > 1) {
      concat.set_op_type("Concat");
      concat.set_name(base + "concat");
      concat.add_output(node.output(0));
      onnx::AttributeProto* a = concat.add_attribute();
      a->set_name("axis");
      a->set_type(onnx::AttributeProto::INT);
      a->set_i(axis);
      *nodes.Add() = std::move(concat);
    }
  }
  if (count == 0) return false;
  g.mutable_node()->Swap(&nodes);
  return true;
}

}  // namespace

std::vector<char> readModelForEvaluation(const std::string& path) {
  ModelFile f = load(path);
  checkConstants(f);
  // Slice takes its bounds as inputs from operator set 10 on.
  int64_t opset = 0;
  for (const auto& o : f.model.opset_import())
    if (standardDomain(o.domain())) opset = o.version();
  if (opset >= 10 && rewriteGraph(path, *f.model.mutable_graph())) {
    std::string out;
    if (!f.model.SerializeToString(&out)) invalid(path, "cannot write the rewritten model");
    return std::vector<char>(out.begin(), out.end());
  }
  return std::vector<char>(f.bytes.begin(), f.bytes.end());
}

}  // namespace onnxrt
}  // namespace quor
