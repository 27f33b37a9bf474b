// Minimal protobuf wire-format walk over an ONNX ModelProto: enough to list
// the graph's declared inputs and outputs with their tensor shapes and its
// operators, and to rewrite the few nodes the evaluator cannot take as they
// are.
#include "platform/onnxrt/onnxrt.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

namespace quor {
namespace onnxrt {
namespace {

// Field numbers of the ONNX schema that we need.
constexpr uint32_t kModelGraph = 7;
constexpr uint32_t kGraphNode = 1;
constexpr uint32_t kNodeName = 3;
constexpr uint32_t kNodeOpType = 4;
constexpr uint32_t kNodeDomain = 7;
constexpr uint32_t kGraphInitializer = 5;
constexpr uint32_t kGraphInput = 11;
constexpr uint32_t kGraphOutput = 12;
constexpr uint32_t kValueInfoName = 1;
constexpr uint32_t kValueInfoType = 2;
constexpr uint32_t kTypeTensor = 1;
constexpr uint32_t kTensorTypeShape = 2;
constexpr uint32_t kShapeDim = 1;
constexpr uint32_t kDimValue = 1;
constexpr uint32_t kTensorName = 8;

struct Field {
  uint32_t number = 0;
  uint32_t wire = 0;
  uint64_t varint = 0;
  const uint8_t* data = nullptr;  // length-delimited payload
  size_t size = 0;
  const uint8_t* begin = nullptr;  // the whole field, key included
  const uint8_t* end = nullptr;
};

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  bool done() const { return p_ >= end_; }

  Field next() {
    Field f;
    f.begin = p_;
    uint64_t key = varint();
    f.number = static_cast<uint32_t>(key >> 3);
    f.wire = static_cast<uint32_t>(key & 7);
    switch (f.wire) {
      case 0: f.varint = varint(); break;
      case 1: skip(8); break;
      case 2: {
        uint64_t len = varint();
        if (len > static_cast<uint64_t>(end_ - p_)) throw Error("truncated length-delimited field");
        f.data = p_;
        f.size = static_cast<size_t>(len);
        p_ += len;
        break;
      }
      case 5: skip(4); break;
      default: throw Error("unsupported protobuf wire type " + std::to_string(f.wire));
    }
    f.end = p_;
    return f;
  }

 private:
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ >= end_) throw Error("truncated varint");
      uint8_t b = *p_++;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    throw Error("malformed varint");
  }
  void skip(size_t n) {
    if (n > static_cast<size_t>(end_ - p_)) throw Error("truncated fixed field");
    p_ += n;
  }
  const uint8_t* p_;
  const uint8_t* end_;
};

Shape readShape(const uint8_t* p, size_t n) {
  Shape shape;
  Reader r(p, n);
  while (!r.done()) {
    Field f = r.next();
    if (f.number != kShapeDim || f.wire != 2) continue;
    int64_t dim = -1;  // symbolic or absent: open
    Reader d(f.data, f.size);
    while (!d.done()) {
      Field g = d.next();
      if (g.number == kDimValue && g.wire == 0) dim = static_cast<int64_t>(g.varint);
    }
    shape.push_back(dim);
  }
  return shape;
}

TensorInfo readValueInfo(const uint8_t* p, size_t n) {
  TensorInfo info;
  Reader r(p, n);
  while (!r.done()) {
    Field f = r.next();
    if (f.number == kValueInfoName && f.wire == 2) {
      info.name.assign(reinterpret_cast<const char*>(f.data), f.size);
    } else if (f.number == kValueInfoType && f.wire == 2) {
      Reader t(f.data, f.size);
      while (!t.done()) {
        Field tf = t.next();
        if (tf.number != kTypeTensor || tf.wire != 2) continue;
        Reader tt(tf.data, tf.size);
        while (!tt.done()) {
          Field sf = tt.next();
          if (sf.number == kTensorTypeShape && sf.wire == 2) info.shape = readShape(sf.data, sf.size);
        }
      }
    }
  }
  return info;
}

std::string readTensorName(const uint8_t* p, size_t n) {
  Reader r(p, n);
  while (!r.done()) {
    Field f = r.next();
    if (f.number == kTensorName && f.wire == 2) return std::string(reinterpret_cast<const char*>(f.data), f.size);
  }
  return std::string();
}

OperatorInfo readNode(const uint8_t* p, size_t n) {
  OperatorInfo op;
  Reader r(p, n);
  while (!r.done()) {
    Field f = r.next();
    if (f.wire != 2) continue;
    const std::string text(reinterpret_cast<const char*>(f.data), f.size);
    if (f.number == kNodeOpType) op.op_type = text;
    else if (f.number == kNodeDomain) op.domain = text;
    else if (f.number == kNodeName) op.node = text;
  }
  return op;
}

}  // namespace

void readModelOperators(const std::string& path, std::vector<OperatorInfo>& operators) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot open model file " + path);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  operators.clear();
  try {
    Reader model(bytes.data(), bytes.size());
    while (!model.done()) {
      Field f = model.next();
      if (f.number != kModelGraph || f.wire != 2) continue;
      Reader graph(f.data, f.size);
      while (!graph.done()) {
        Field g = graph.next();
        if (g.number == kGraphNode && g.wire == 2) operators.push_back(readNode(g.data, g.size));
      }
    }
  } catch (const Error& e) {
    throw Error("invalid model file " + path + ": " + e.what());
  }
}

void readModelInfo(const std::string& path, std::vector<TensorInfo>& inputs,
                   std::vector<TensorInfo>& outputs) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot open model file " + path);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  inputs.clear();
  outputs.clear();
  bool haveGraph = false;
  try {
    Reader model(bytes.data(), bytes.size());
    while (!model.done()) {
      Field f = model.next();
      if (f.number != kModelGraph || f.wire != 2) continue;
      haveGraph = true;
      std::vector<TensorInfo> declared;
      std::set<std::string> initializers;
      Reader graph(f.data, f.size);
      while (!graph.done()) {
        Field g = graph.next();
        if (g.wire != 2) continue;
        if (g.number == kGraphInput) declared.push_back(readValueInfo(g.data, g.size));
        else if (g.number == kGraphOutput) outputs.push_back(readValueInfo(g.data, g.size));
        else if (g.number == kGraphInitializer) initializers.insert(readTensorName(g.data, g.size));
      }
      // Older exporters also list the weights as graph inputs.
      for (auto& info : declared)
        if (!initializers.count(info.name)) inputs.push_back(std::move(info));
    }
  } catch (const Error& e) {
    throw Error("invalid model file " + path + ": " + e.what());
  }
  if (!haveGraph || inputs.empty() || outputs.empty())
    throw Error("invalid model file " + path + ": no graph with inputs and outputs");
}

}  // namespace onnxrt
}  // namespace quor

// ---------------------------------------------------------------------------
// Rewriting for the evaluator: a Gather whose indices are a constant list
// (what exporters write for picking observation entries, `x[:, [3, 7]]`)
// becomes one Slice per index and a Concat along the same axis. The result
// is the same tensor; the evaluator only runs Gather with a single index.

namespace quor {
namespace onnxrt {
namespace {

constexpr uint32_t kModelOpset = 8;
constexpr uint32_t kOpsetDomain = 1;
constexpr uint32_t kOpsetVersion = 2;
constexpr uint32_t kNodeInput = 1;
constexpr uint32_t kNodeOutput = 2;
constexpr uint32_t kNodeAttribute = 5;
constexpr uint32_t kAttrName = 1;
constexpr uint32_t kAttrInt = 3;
constexpr uint32_t kAttrTensor = 5;
constexpr uint32_t kAttrType = 20;
constexpr uint32_t kAttrTypeInt = 2;
constexpr uint32_t kTensorDims = 1;
constexpr uint32_t kTensorDataType = 2;
constexpr uint32_t kTensorInt32Data = 5;
constexpr uint32_t kTensorInt64Data = 7;
constexpr uint32_t kTensorRawData = 9;
constexpr int kInt32 = 6;
constexpr int kInt64 = 7;

std::string text(const Field& f) { return std::string(reinterpret_cast<const char*>(f.data), f.size); }

// An integer tensor: its dimensions and values; `ok` false for any other.
struct IntTensor {
  bool ok = false;
  std::vector<int64_t> dims, values;
};

void appendVarints(const Field& f, std::vector<int64_t>& out) {
  if (f.wire == 0) {
    out.push_back(static_cast<int64_t>(f.varint));
    return;
  }
  if (f.wire != 2) return;
  // Packed: a run of varints.
  size_t i = 0;
  while (i < f.size) {
    uint64_t v = 0;
    int shift = 0;
    for (;; ++i, shift += 7) {
      if (i >= f.size || shift >= 64) throw Error("malformed packed integers");
      v |= static_cast<uint64_t>(f.data[i] & 0x7f) << shift;
      if (!(f.data[i] & 0x80)) break;
    }
    ++i;
    out.push_back(static_cast<int64_t>(v));
  }
}

IntTensor readIntTensor(const uint8_t* p, size_t n, std::string* name = nullptr) {
  IntTensor t;
  int type = 0;
  std::vector<int64_t> listed;
  const uint8_t* raw = nullptr;
  size_t raw_size = 0;
  Reader r(p, n);
  while (!r.done()) {
    Field f = r.next();
    if (f.number == kTensorDims) appendVarints(f, t.dims);
    else if (f.number == kTensorDataType && f.wire == 0) type = static_cast<int>(f.varint);
    else if ((f.number == kTensorInt32Data || f.number == kTensorInt64Data)) appendVarints(f, listed);
    else if (f.number == kTensorRawData && f.wire == 2) raw = f.data, raw_size = f.size;
    else if (f.number == kTensorName && f.wire == 2 && name) *name = text(f);
  }
  if (type != kInt32 && type != kInt64) return t;
  if (raw) {
    const size_t width = type == kInt64 ? 8 : 4;
    if (raw_size % width) return t;
    for (size_t i = 0; i < raw_size; i += width) {
      if (width == 8) {
        int64_t v;
        std::memcpy(&v, raw + i, 8);
        t.values.push_back(v);
      } else {
        int32_t v;
        std::memcpy(&v, raw + i, 4);
        t.values.push_back(v);
      }
    }
  } else {
    t.values = listed;
  }
  int64_t count = 1;
  for (int64_t d : t.dims) count *= d;
  t.ok = count == static_cast<int64_t>(t.values.size());
  return t;
}

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void putInt(std::string& out, uint32_t field, int64_t v) {
  putVarint(out, static_cast<uint64_t>(field) << 3);
  putVarint(out, static_cast<uint64_t>(v));
}
void putBytes(std::string& out, uint32_t field, const std::string& payload) {
  putVarint(out, (static_cast<uint64_t>(field) << 3) | 2);
  putVarint(out, payload.size());
  out += payload;
}

std::string int64Scalar1d(const std::string& name, int64_t v) {
  std::string t;
  putInt(t, kTensorDims, 1);
  putInt(t, kTensorDataType, kInt64);
  putBytes(t, kTensorName, name);
  std::string raw(8, '\0');
  std::memcpy(&raw[0], &v, 8);
  putBytes(t, kTensorRawData, raw);
  return t;
}

std::string nodeBytes(const std::string& op, const std::vector<std::string>& inputs, const std::string& output,
                      const std::string& name, const int64_t* axis) {
  std::string n;
  for (const auto& in : inputs) putBytes(n, kNodeInput, in);
  putBytes(n, kNodeOutput, output);
  putBytes(n, kNodeName, name);
  putBytes(n, kNodeOpType, op);
  if (axis) {
    std::string a;
    putBytes(a, kAttrName, "axis");
    putInt(a, kAttrInt, *axis);
    putInt(a, kAttrType, kAttrTypeInt);
    putBytes(n, kNodeAttribute, a);
  }
  return n;
}

struct NodeView {
  std::string op_type, domain, name;
  std::vector<std::string> inputs, outputs;
  int64_t axis = 0;
  bool has_value = false;  // a Constant's "value" tensor
  IntTensor value;
};

NodeView viewNode(const uint8_t* p, size_t n) {
  NodeView v;
  Reader r(p, n);
  while (!r.done()) {
    Field f = r.next();
    if (f.wire != 2) continue;
    if (f.number == kNodeInput) v.inputs.push_back(text(f));
    else if (f.number == kNodeOutput) v.outputs.push_back(text(f));
    else if (f.number == kNodeOpType) v.op_type = text(f);
    else if (f.number == kNodeDomain) v.domain = text(f);
    else if (f.number == kNodeName) v.name = text(f);
    else if (f.number == kNodeAttribute) {
      std::string attr;
      int64_t i = 0;
      const uint8_t* tensor = nullptr;
      size_t tensor_size = 0;
      Reader a(f.data, f.size);
      while (!a.done()) {
        Field g = a.next();
        if (g.number == kAttrName && g.wire == 2) attr = text(g);
        else if (g.number == kAttrInt && g.wire == 0) i = static_cast<int64_t>(g.varint);
        else if (g.number == kAttrTensor && g.wire == 2) tensor = g.data, tensor_size = g.size;
      }
      if (attr == "axis") v.axis = i;
      if (attr == "value" && tensor) {
        v.has_value = true;
        v.value = readIntTensor(tensor, tensor_size);
      }
    }
  }
  return v;
}

bool standardDomain(const std::string& d) { return d.empty() || d == "ai.onnx"; }

// The graph with every constant-list Gather replaced; `changed` tells.
std::string rewriteGraph(const uint8_t* p, size_t n, bool& changed) {
  std::map<std::string, IntTensor> constants;
  {
    Reader g(p, n);
    while (!g.done()) {
      Field f = g.next();
      if (f.number == kGraphInitializer && f.wire == 2) {
        std::string name;
        IntTensor t = readIntTensor(f.data, f.size, &name);
        if (t.ok) constants[name] = t;
      }
    }
  }
  std::string out, added;
  int count = 0;
  Reader g(p, n);
  while (!g.done()) {
    Field f = g.next();
    if (f.number != kGraphNode || f.wire != 2) {
      out.append(reinterpret_cast<const char*>(f.begin), f.end - f.begin);
      continue;
    }
    NodeView node = viewNode(f.data, f.size);
    if (node.op_type == "Constant" && standardDomain(node.domain) && node.has_value && node.value.ok &&
        node.outputs.size() == 1)
      constants[node.outputs[0]] = node.value;
    const bool list_gather = node.op_type == "Gather" && standardDomain(node.domain) && node.inputs.size() == 2 &&
                             node.outputs.size() == 1 && constants.count(node.inputs[1]) &&
                             constants[node.inputs[1]].dims.size() == 1 && !constants[node.inputs[1]].values.empty();
    if (!list_gather) {
      out.append(reinterpret_cast<const char*>(f.begin), f.end - f.begin);
      continue;
    }
    changed = true;
    const std::string base = "__quor_gather" + std::to_string(count++) + "_";
    const std::vector<int64_t>& indices = constants[node.inputs[1]].values;
    const std::string axes = base + "axes";
    putBytes(added, kGraphInitializer, int64Scalar1d(axes, node.axis));
    std::vector<std::string> parts;
    for (size_t k = 0; k < indices.size(); ++k) {
      const int64_t i = indices[k];
      const std::string starts = base + "start" + std::to_string(k), ends = base + "end" + std::to_string(k);
      putBytes(added, kGraphInitializer, int64Scalar1d(starts, i));
      putBytes(added, kGraphInitializer, int64Scalar1d(ends, i == -1 ? INT64_MAX : i + 1));
      const std::string part = indices.size() == 1 ? node.outputs[0] : base + "part" + std::to_string(k);
      putBytes(out, kGraphNode,
               nodeBytes("Slice", {node.inputs[0], starts, ends, axes}, part, base + "slice" + std::to_string(k),
                         nullptr));
      parts.push_back(part);
    }
    if (parts.size() > 1)
      putBytes(out, kGraphNode, nodeBytes("Concat", parts, node.outputs[0], base + "concat", &node.axis));
  }
  return out + added;
}

}  // namespace

std::vector<char> readModelForEvaluation(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot open model file " + path);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
    // Slice takes its bounds as inputs from operator set 10 on.
    int64_t opset = 0;
    Reader model(p, bytes.size());
    while (!model.done()) {
      Field f = model.next();
      if (f.number != kModelOpset || f.wire != 2) continue;
      std::string domain;
      int64_t version = 0;
      Reader o(f.data, f.size);
      while (!o.done()) {
        Field g = o.next();
        if (g.number == kOpsetDomain && g.wire == 2) domain = text(g);
        else if (g.number == kOpsetVersion && g.wire == 0) version = static_cast<int64_t>(g.varint);
      }
      if (standardDomain(domain)) opset = version;
    }
    if (opset < 10) return bytes;
    std::string out;
    bool changed = false;
    Reader again(p, bytes.size());
    while (!again.done()) {
      Field f = again.next();
      if (f.number == kModelGraph && f.wire == 2) putBytes(out, kModelGraph, rewriteGraph(f.data, f.size, changed));
      else out.append(reinterpret_cast<const char*>(f.begin), f.end - f.begin);
    }
    if (!changed) return bytes;
    return std::vector<char>(out.begin(), out.end());
  } catch (const Error& e) {
    throw Error("invalid model file " + path + ": " + e.what());
  }
}

}  // namespace onnxrt
}  // namespace quor
