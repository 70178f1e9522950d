// The checks that keep a model file to its contract in models/README.md: what the engine feeds it (input
// names, element types, shapes) and what it reads back (output count, order and shapes). A model that breaks
// one is refused when it is loaded, with a message that names the file, the rule and the README section,
// rather than failing somewhere inside a job with the network library's own words.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/models.h"
#include "common/onnx_signature.h"

namespace kovtan::models {

// A model file that breaks its contract.
class ModelContractError : public Error {
 public:
  using Error::Error;
};

// A tensor the engine feeds or reads: its name (empty: any), element type and shape (-1: any size).
struct TensorRule {
  std::string name;
  int elem_type = kOnnxFloat;
  std::vector<int64_t> dims;
};

// Refusals of one model file against one README section.
class ModelContract {
 public:
  ModelContract(std::string file, std::string section) : file_(std::move(file)), section_(std::move(section)) {}

  // Throws ModelContractError: "<file>: <rule> (see "<section>" in models/README.md)".
  [[noreturn]] void refuse(const std::string& rule) const;

  // The file's declared interface; bytes that hold no ONNX graph are refused.
  OnnxSignature signature(std::string_view model_bytes) const;
  // The inputs to feed must be exactly `wanted`: matched by name when the rule names one, else by position.
  void inputs(const OnnxSignature& sig, const std::vector<TensorRule>& wanted) const;
  // The declared type and shape of `have` must not contradict `wanted`; `what` names it in the message.
  void declared(const OnnxTensorInfo& have, const TensorRule& wanted, const std::string& what) const;
  // The number of declared outputs.
  void output_count(const OnnxSignature& sig, size_t count) const;

 private:
  std::string file_;
  std::string section_;
};

// Whether a shape fits a wanted one (same rank; -1 on either side matches any size).
bool dims_fit(const std::vector<int64_t>& have, const std::vector<int64_t>& wanted);

}  // namespace kovtan::models
