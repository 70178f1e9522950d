// What an ONNX model file declares of its graph's interface: the inputs a caller must feed (graph inputs that
// no initializer fills) and the outputs, each with its element type and declared shape, in the file's order.
// Read straight from the protobuf encoding without a protobuf library; nothing else of the model is looked
// at, so the weights are skipped, not copied. The model checks of the detectors, the segmenter and the
// recogniser compare this against what they feed and read.
// Thread-safety: a pure function of its input.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kovtan::models {

// ONNX element types that the engine's models use (TensorProto.DataType).
inline constexpr int kOnnxFloat = 1;
inline constexpr int kOnnxInt64 = 7;

struct OnnxTensorInfo {
  std::string name;
  int elem_type = 0;           // 0 when the file does not say
  bool has_shape = false;      // false: the file declares no shape (any rank)
  std::vector<int64_t> dims;   // a fixed size, or -1 for a named (symbolic) or unknown one
};

struct OnnxSignature {
  std::vector<OnnxTensorInfo> inputs;
  std::vector<OnnxTensorInfo> outputs;
};

// Throws std::invalid_argument when the bytes are not a protobuf-encoded ONNX model with a graph.
OnnxSignature read_onnx_signature(std::string_view model_bytes);

// "float", "int64", ... ("type 13" for the others).
std::string onnx_type_name(int elem_type);
// "[1, 3, ?, 192]"; "[any shape]" when no shape is declared.
std::string shape_text(const std::vector<int64_t>& dims, bool has_shape = true);

}  // namespace kovtan::models
