// The ONNX interface reader on protobuf bytes built here field by field: what it reports of inputs and
// outputs, and the malformed files it refuses instead of reading past their end.
#include "common/onnx_signature.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/model_contract.h"

namespace kovtan::models {
namespace {

std::string varint(uint64_t v) {
  std::string s;
  do {
    s += static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
    v >>= 7;
  } while (v);
  return s;
}
std::string field(uint32_t number, const std::string& bytes) {
  return varint(number << 3 | 2) + varint(bytes.size()) + bytes;
}
std::string number_field(uint32_t number, uint64_t v) { return varint(number << 3) + varint(v); }

// A dimension: a size, or a symbolic name when size < 0.
std::string dim(int64_t size) {
  return field(1, size >= 0 ? number_field(1, static_cast<uint64_t>(size)) : field(2, "T"));
}
// ValueInfoProto of a tensor; `dims` absent (nullptr) leaves the shape out.
std::string value_info(const std::string& name, int type, const std::vector<int64_t>* dims) {
  std::string tensor = number_field(1, static_cast<uint64_t>(type));
  if (dims) {
    std::string shape;
    for (int64_t d : *dims) shape += dim(d);
    tensor += field(2, shape);
  }
  return field(1, name) + field(2, field(1, tensor));
}
std::string initializer(const std::string& name) {
  return number_field(1, 4) + number_field(2, 1) + field(8, name) + field(9, std::string(64, '\x01'));
}
std::string model(const std::string& graph) { return number_field(1, 7) + field(7, graph) + field(2, "tests"); }

TEST(OnnxSignature, InputsOutputsTypesAndShapes) {
  const std::vector<int64_t> signal = {1, 80, -1}, length = {1}, logits = {1, -1, 3}, weight = {3, 80};
  const std::string graph = field(1, field(1, "audio_signal")) + field(5, initializer("weight")) +
                            field(11, value_info("audio_signal", kOnnxFloat, &signal)) +
                            field(11, value_info("weight", kOnnxFloat, &weight)) +
                            field(11, value_info("length", kOnnxInt64, &length)) +
                            field(12, value_info("logprobs", kOnnxFloat, &logits)) +
                            field(12, value_info("extra", kOnnxFloat, nullptr));
  const OnnxSignature sig = read_onnx_signature(model(graph));
  ASSERT_EQ(sig.inputs.size(), 2u) << "an input an initializer fills is not one to feed";
  EXPECT_EQ(sig.inputs[0].name, "audio_signal");
  EXPECT_EQ(sig.inputs[0].elem_type, kOnnxFloat);
  EXPECT_EQ(sig.inputs[0].dims, signal);
  EXPECT_EQ(sig.inputs[1].name, "length");
  EXPECT_EQ(sig.inputs[1].elem_type, kOnnxInt64);
  ASSERT_EQ(sig.outputs.size(), 2u);
  EXPECT_EQ(sig.outputs[0].name, "logprobs");
  EXPECT_TRUE(sig.outputs[0].has_shape);
  EXPECT_EQ(shape_text(sig.outputs[0].dims), "[1, ?, 3]");
  EXPECT_FALSE(sig.outputs[1].has_shape);
  EXPECT_EQ(shape_text(sig.outputs[1].dims, sig.outputs[1].has_shape), "[any shape]");
}

TEST(OnnxSignature, MalformedFilesAreRefused) {
  const std::vector<int64_t> d = {1, 3};
  const std::string good = model(field(11, value_info("x", kOnnxFloat, &d)));
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"no graph", number_field(1, 7) + field(2, "tests")},
      {"empty", ""},
      {"cut inside a field", good.substr(0, good.size() - 3)},
      {"a length past the end", number_field(1, 7) + varint(7 << 3 | 2) + varint(1000) + "abc"},
      {"a group wire type", number_field(1, 7) + varint(7 << 3 | 3)},
      {"a number of eleven bytes", std::string(10, '\xFF') + "\x01"},
      {"text", "not an onnx model at all"},
  };
  for (const Case& c : cases) EXPECT_THROW(read_onnx_signature(c.bytes), std::invalid_argument) << c.name;
  EXPECT_NO_THROW(read_onnx_signature(good));
}

TEST(ModelContract, RefusalsNameTheFileTheRuleAndTheSection) {
  const std::vector<int64_t> seg = {1, 3, 256, 256}, any = {-1, 3, -1, -1};
  const ModelContract contract("/m/person_segmenter.onnx", "Person segmenter");
  const std::vector<TensorRule> wanted = {{"", kOnnxFloat, {1, 3, 192, 192}}};
  struct Case {
    const char* name;
    std::string graph;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"symbolic sizes fit", field(11, value_info("data", kOnnxFloat, &any)), ""},
      {"no shape fits", field(11, value_info("data", kOnnxFloat, nullptr)), ""},
      {"another size", field(11, value_info("data", kOnnxFloat, &seg)),
       "/m/person_segmenter.onnx: input 'data' must be [1, 3, 192, 192], not [1, 3, 256, 256] (see \"Person "
       "segmenter\" in models/README.md)"},
      {"another type", field(11, value_info("data", kOnnxInt64, &any)),
       "/m/person_segmenter.onnx: input 'data' must hold float values, not int64 (see \"Person segmenter\" in "
       "models/README.md)"},
      {"two inputs", field(11, value_info("a", kOnnxFloat, &any)) + field(11, value_info("b", kOnnxFloat, &any)),
       "/m/person_segmenter.onnx: the model must take 1 input, not 2 ('a', 'b') (see \"Person segmenter\" in "
       "models/README.md)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OnnxSignature sig = contract.signature(model(c.graph));
    if (c.message.empty()) {
      EXPECT_NO_THROW(contract.inputs(sig, wanted));
      continue;
    }
    try {
      contract.inputs(sig, wanted);
      ADD_FAILURE() << "accepted";
    } catch (const ModelContractError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  const std::vector<int64_t> signal = {1, 80, -1};
  const OnnxSignature renamed = contract.signature(model(field(11, value_info("features", kOnnxFloat, &signal))));
  EXPECT_THROW(contract.inputs(renamed, {{"audio_signal", kOnnxFloat, {1, 80, -1}}}), ModelContractError);
  EXPECT_THROW(contract.signature("garbage"), ModelContractError);
}

}  // namespace
}  // namespace kovtan::models
