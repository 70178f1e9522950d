#include "common/onnx_signature.h"

#include <algorithm>
#include <set>

namespace kovtan::models {
namespace {

// Field numbers of the ONNX schema (onnx.proto) that lead to the graph's interface.
constexpr uint32_t kModelGraph = 7;
constexpr uint32_t kGraphInitializer = 5, kGraphInput = 11, kGraphOutput = 12;
constexpr uint32_t kTensorName = 8;
constexpr uint32_t kValueInfoName = 1, kValueInfoType = 2;
constexpr uint32_t kTypeTensor = 1;
constexpr uint32_t kTensorTypeElem = 1, kTensorTypeShape = 2;
constexpr uint32_t kShapeDim = 1;
constexpr uint32_t kDimValue = 1;

[[noreturn]] void malformed(const std::string& why) { throw std::invalid_argument("not an ONNX model: " + why); }

// One protobuf message: a cursor over its fields.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : p_(bytes) {}

  struct Field {
    uint32_t number = 0;
    int wire = 0;
    uint64_t varint = 0;    // wire type 0
    std::string_view data;  // wire type 2
  };

  bool next(Field& f) {
    if (p_.empty()) return false;
    const uint64_t key = varint();
    f.number = static_cast<uint32_t>(key >> 3);
    f.wire = static_cast<int>(key & 7);
    if (f.number == 0 || (key >> 3) > 0x1FFFFFFF) malformed("a field number out of range");
    switch (f.wire) {
      case 0: f.varint = varint(); break;
      case 1: skip(8); break;
      case 2: {
        const uint64_t n = varint();
        if (n > p_.size()) malformed("a field runs past the end of its message");
        f.data = p_.substr(0, static_cast<size_t>(n));
        p_.remove_prefix(static_cast<size_t>(n));
        break;
      }
      case 5: skip(4); break;
      default: malformed("wire type " + std::to_string(f.wire));
    }
    return true;
  }

 private:
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p_.empty()) malformed("the data ends inside a number");
      const auto b = static_cast<unsigned char>(p_.front());
      p_.remove_prefix(1);
      if (shift == 63 && b > 1) malformed("a number longer than 64 bits");
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
    malformed("a number longer than 64 bits");
  }
  void skip(size_t n) {
    if (n > p_.size()) malformed("a field runs past the end of its message");
    p_.remove_prefix(n);
  }

  std::string_view p_;
};

void read_shape(std::string_view bytes, OnnxTensorInfo& info) {
  info.has_shape = true;  // an empty shape message is a scalar
  Fields shape(bytes);
  Fields::Field f;
  while (shape.next(f)) {
    if (f.number != kShapeDim || f.wire != 2) continue;
    int64_t size = -1;
    Fields dim(f.data);
    Fields::Field d;
    while (dim.next(d)) {
      if (d.number == kDimValue && d.wire == 0) size = std::max<int64_t>(static_cast<int64_t>(d.varint), -1);
    }
    info.dims.push_back(size);
  }
}

void read_tensor_type(std::string_view bytes, OnnxTensorInfo& info) {
  Fields type(bytes);
  Fields::Field f;
  while (type.next(f)) {
    if (f.number == kTensorTypeElem && f.wire == 0) info.elem_type = static_cast<int>(f.varint);
    if (f.number == kTensorTypeShape && f.wire == 2) {
      info.dims.clear();
      read_shape(f.data, info);
    }
  }
}

OnnxTensorInfo read_value_info(std::string_view bytes) {
  OnnxTensorInfo info;
  Fields value(bytes);
  Fields::Field f;
  while (value.next(f)) {
    if (f.wire != 2) continue;
    if (f.number == kValueInfoName) info.name = std::string(f.data);
    if (f.number == kValueInfoType) {
      Fields type(f.data);
      Fields::Field t;
      while (type.next(t)) {
        if (t.number == kTypeTensor && t.wire == 2) read_tensor_type(t.data, info);
      }
    }
  }
  return info;
}

std::string tensor_name(std::string_view bytes) {
  std::string name;
  Fields tensor(bytes);
  Fields::Field f;
  while (tensor.next(f)) {
    if (f.number == kTensorName && f.wire == 2) name = std::string(f.data);
  }
  return name;
}

}  // namespace

OnnxSignature read_onnx_signature(std::string_view model_bytes) {
  std::vector<OnnxTensorInfo> inputs, outputs;
  std::set<std::string> initialized;
  bool has_graph = false;
  Fields model(model_bytes);
  Fields::Field f;
  while (model.next(f)) {
    if (f.number != kModelGraph || f.wire != 2) continue;
    has_graph = true;  // a repeated graph field merges into one graph, as protobuf readers do
    Fields graph(f.data);
    Fields::Field g;
    while (graph.next(g)) {
      if (g.wire != 2) continue;
      if (g.number == kGraphInput) inputs.push_back(read_value_info(g.data));
      if (g.number == kGraphOutput) outputs.push_back(read_value_info(g.data));
      if (g.number == kGraphInitializer) initialized.insert(tensor_name(g.data));
    }
  }
  if (!has_graph) malformed("no graph");
  OnnxSignature sig;
  for (OnnxTensorInfo& in : inputs) {
    if (!initialized.count(in.name)) sig.inputs.push_back(std::move(in));
  }
  sig.outputs = std::move(outputs);
  return sig;
}

std::string onnx_type_name(int elem_type) {
  switch (elem_type) {
    case 1: return "float";
    case 2: return "uint8";
    case 3: return "int8";
    case 6: return "int32";
    case 7: return "int64";
    case 9: return "bool";
    case 10: return "float16";
    case 11: return "double";
    default: return "type " + std::to_string(elem_type);
  }
}

std::string shape_text(const std::vector<int64_t>& dims, bool has_shape) {
  if (!has_shape) return "[any shape]";
  std::string s = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) s += ", ";
    s += dims[i] < 0 ? "?" : std::to_string(dims[i]);
  }
  return s + "]";
}

}  // namespace kovtan::models
