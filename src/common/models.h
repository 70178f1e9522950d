// Model files by model id, in one models folder: KOVTAN_MODELS_DIR when set, else models/ beside the
// program. The one answer to "is model X present" for `version` and every job driver.
// Thread-safety: read-only lookups, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/errors.h"

namespace kovtan::models {

// Folder that holds the running program.
std::string program_dir();
std::string models_dir();
// The file of a model id ("person_segmenter" → person_segmenter.onnx, "speech_en_tokens" →
// speech_en_tokens.txt); ids are plain names, never paths.
std::string model_path(const std::string& model_id);
bool model_present(const std::string& model_id);

// The largest model file read. The largest network the models README names (the speech recogniser) is a few
// hundred megabytes in 32-bit floats; this leaves it room while a file that is no model (a link to a device,
// a disk image) is refused before it fills the memory.
inline constexpr std::uint64_t kMaxModelFileBytes = std::uint64_t{1} << 30;

// A model file that cannot be read whole. The message names the file; `missing()` tells a file that is not
// there (an install without it) from one that is there but unusable.
class ModelFileError : public Error {
 public:
  ModelFileError(const std::string& message, bool missing) : Error(message), missing_(missing) {}
  bool missing() const { return missing_; }

 private:
  bool missing_;
};

// The whole content of the model file at `path`, the one way every job reads a model: fsutil::read_whole_file
// (opened without blocking, a regular file with links followed, read in 1 MiB pieces) capped at
// kMaxModelFileBytes, with the running job's abort (job_abort::requested) ending the read between pieces. Throws ModelFileError for a missing file, one that is
// not a regular file, too large, unreadable, cut short while it was read, or whose read was aborted.
std::string read_model_bytes(const std::string& path);

}  // namespace kovtan::models
