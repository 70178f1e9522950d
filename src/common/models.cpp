#include "common/models.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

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

}  // namespace kovtan::models
