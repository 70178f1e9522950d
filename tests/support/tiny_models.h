// Tiny ONNX models made at test time by tests/support/make_models.py (the system /usr/bin/python3 with
// Debian's python3-onnx) and cached in the build folder; a changed script makes fresh models.
// Thread-safety: safe from any thread and from several test processes at once.
#pragma once

#include <string>

namespace kovtan::testing {

// Absolute path of <name>.onnx, e.g. "tiny_conv" (input "input" [1,3,8,8] → 3x3 Conv with 2 filters, pads 1 →
// Relu → output "output" [1,2,8,8]; weights as documented in make_models.py). Throws std::runtime_error
// with the script's stderr for an unknown name or a failing interpreter, std::invalid_argument for a name
// that is a path.
std::string tiny_model(const std::string& name);

}  // namespace kovtan::testing
