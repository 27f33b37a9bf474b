// Minimal protobuf wire-format walk over an ONNX ModelProto: enough to list
// the graph's declared inputs and outputs with their tensor shapes.
#include "platform/onnxrt/onnxrt.h"

#include <fstream>
#include <iterator>
#include <set>

namespace quor {
namespace onnxrt {
namespace {

// Field numbers of the ONNX schema that we need.
constexpr uint32_t kModelGraph = 7;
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
};

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  bool done() const { return p_ >= end_; }

  Field next() {
    Field f;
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

}  // namespace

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
