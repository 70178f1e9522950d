#include "common/models.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "common/job_abort.h"
#include "common/whole_file.h"

namespace kovtan::models {
namespace fs = std::filesystem;

std::string program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path().string();
  return exe.parent_path().string();
}

std::string models_dir() {
  const char* env = std::getenv("KOVTAN_MODELS_DIR");
  if (env && *env) return env;
  return (fs::path(program_dir()) / "models").string();
}

std::string model_path(const std::string& model_id) {
  const bool plain = !model_id.empty() && model_id.find_first_of("/\\") == std::string::npos &&
                     model_id != "." && model_id != "..";
  if (!plain) throw std::invalid_argument("not a model id: " + model_id);
  // Token lists and other side files end in _tokens and are text; networks are ONNX.
  const bool text = model_id.size() > 7 && model_id.compare(model_id.size() - 7, 7, "_tokens") == 0;
  return (fs::path(models_dir()) / (model_id + (text ? ".txt" : ".onnx"))).string();
}

bool model_present(const std::string& model_id) {
  std::error_code ec;
  return fs::is_regular_file(model_path(model_id), ec);
}

std::string read_model_bytes(const std::string& path) {
  const std::string file = "the model file " + path;
  using Reason = fsutil::WholeFileError::Reason;
  try {
    return fsutil::read_whole_file(
        path, {.max_bytes = kMaxModelFileBytes, .cancelled = job_abort::requested, .name = file});
  } catch (const fsutil::WholeFileError& e) {
    if (e.reason() == Reason::folder) throw ModelFileError(file + " is a folder, not a model", false);
    if (e.reason() == Reason::too_large) {
      throw ModelFileError(file + " holds " + std::to_string(e.size()) + " bytes, more than the " +
                               std::to_string(kMaxModelFileBytes >> 20) + " MiB a model may have",
                           false);
    }
    throw ModelFileError(e.what(), e.reason() == Reason::missing);
  }
}

}  // namespace kovtan::models
