#include "common/model_contract.h"

#include <stdexcept>

namespace kovtan::models {

void ModelContract::refuse(const std::string& rule) const {
  throw ModelContractError(file_ + ": " + rule + " (see \"" + section_ + "\" in models/README.md)");
}

OnnxSignature ModelContract::signature(std::string_view model_bytes) const {
  try {
    return read_onnx_signature(model_bytes);
  } catch (const std::invalid_argument& e) {
    refuse(std::string("the file must be an ONNX model; it is ") + e.what());
  }
}

bool dims_fit(const std::vector<int64_t>& have, const std::vector<int64_t>& wanted) {
  if (have.size() != wanted.size()) return false;
  for (size_t i = 0; i < have.size(); ++i) {
    if (have[i] >= 0 && wanted[i] >= 0 && have[i] != wanted[i]) return false;
  }
  return true;
}

void ModelContract::declared(const OnnxTensorInfo& have, const TensorRule& wanted, const std::string& what) const {
  if (have.elem_type != 0 && have.elem_type != wanted.elem_type) {
    refuse(what + " must hold " + onnx_type_name(wanted.elem_type) + " values, not " + onnx_type_name(have.elem_type));
  }
  if (have.has_shape && !dims_fit(have.dims, wanted.dims)) {
    refuse(what + " must be " + shape_text(wanted.dims) + ", not " + shape_text(have.dims));
  }
}

void ModelContract::inputs(const OnnxSignature& sig, const std::vector<TensorRule>& wanted) const {
  auto names = [](const std::vector<OnnxTensorInfo>& list) {
    std::string s;
    for (const OnnxTensorInfo& t : list) s += (s.empty() ? "'" : ", '") + t.name + "'";
    return s;
  };
  if (sig.inputs.size() != wanted.size()) {
    refuse("the model must take " + std::to_string(wanted.size()) + (wanted.size() == 1 ? " input" : " inputs") +
           ", not " + std::to_string(sig.inputs.size()) + (sig.inputs.empty() ? "" : " (" + names(sig.inputs) + ")"));
  }
  for (size_t i = 0; i < wanted.size(); ++i) {
    const TensorRule& rule = wanted[i];
    const OnnxTensorInfo* have = &sig.inputs[i];
    if (!rule.name.empty()) {
      have = nullptr;
      for (const OnnxTensorInfo& t : sig.inputs) {
        if (t.name == rule.name) have = &t;
      }
      if (!have) refuse("the model must have an input named '" + rule.name + "'; its inputs are " + names(sig.inputs));
    }
    declared(*have, rule, "input '" + have->name + "'");
  }
}

void ModelContract::output_count(const OnnxSignature& sig, size_t count) const {
  if (sig.outputs.size() != count) {
    refuse("the model must have " + std::to_string(count) + (count == 1 ? " output" : " outputs") + ", not " +
           std::to_string(sig.outputs.size()));
  }
}

}  // namespace kovtan::models
