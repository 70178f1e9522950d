// Runs the scripts that build tiny test models with the system interpreter (/usr/bin/python3, the one with
// Debian's python3-onnx and numpy), for the cached model helpers. Thread-safety: safe from any thread and
// from several test processes at once (each run works in a fresh folder).
#pragma once

#include <string>
#include <vector>

#include "support/file_bytes.h"

namespace kovtan::testing {

// Runs `/usr/bin/python3 <script> <fresh folder> <args...>` in a fresh folder beside `output`, then moves
// the script's <fresh folder>/<made_file> to `output`. The folder is removed either way; a failing script
// throws std::runtime_error with its exit status and standard error.
void run_model_script(const std::string& script, const std::vector<std::string>& args, const std::string& made_file,
                      const std::string& output);

}  // namespace kovtan::testing
