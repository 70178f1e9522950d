// The model files' interface reader and the contract checks over it, on any bytes: a model file is put in
// place by whoever installs the engine, and its check runs before the network library sees more of it.
#include "common/model_contract.h"
#include "common/onnx_signature.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovtan::models;
  const std::string_view bytes = kovtan::fuzz::as_text(data, size);
  try {
    (void)read_onnx_signature(bytes);
  } catch (const std::invalid_argument&) {
  }
  const ModelContract contract("model.onnx", "Speech recogniser");
  try {
    const OnnxSignature sig = contract.signature(bytes);
    contract.inputs(sig, {{"audio_signal", kOnnxFloat, {1, 80, -1}}, {"length", kOnnxInt64, {1}}});
    contract.output_count(sig, 1);
    contract.declared(sig.outputs[0], {"", kOnnxFloat, {1, -1, -1}}, "output 0");
  } catch (const ModelContractError&) {
  }
  return 0;
}
