// Model files by model id, in one models folder: KOVTAN_MODELS_DIR when set, else models/ beside the
// program. The one answer to "is model X present" for `version` and every job driver.
// Thread-safety: read-only lookups, safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace kovtan::models {

// Folder that holds the running program.
std::string program_dir();
std::string models_dir();
// The file of a model id ("person_segmenter" → person_segmenter.onnx, "speech_en_tokens" →
// speech_en_tokens.txt); ids are plain names, never paths.
std::string model_path(const std::string& model_id);
bool model_present(const std::string& model_id);

}  // namespace kovtan::models
