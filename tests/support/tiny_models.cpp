#include "support/tiny_models.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/process.h"
#include "support/build_cache.h"

namespace kovtan::testing {

namespace fs = std::filesystem;

namespace {

// The system interpreter, not whichever python3 comes first on PATH: only it has Debian's onnx module.
constexpr const char* kPython = "/usr/bin/python3";
constexpr double kScriptTimeoutS = 120;

std::string script_path() { return std::string(KOVTAN_SOURCE_DIR) + "/tests/support/make_models.py"; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void run_script_into(const std::string& name, const std::string& output) {
  const std::string work = make_unique_dir(fs::path(output).parent_path().string());
  try {
    auto r = process::run({kPython, script_path(), work, name}, kScriptTimeoutS);
    if (r.returncode != 0) {
      throw std::runtime_error("make_models.py could not make '" + name + "' (exit " +
                               std::to_string(r.returncode) + "): " + r.err);
    }
    fs::rename(fs::path(work) / (name + ".onnx"), output);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(work, ignored);
    throw;
  }
  fs::remove_all(work);
}

}  // namespace

std::string tiny_model(const std::string& name) {
  if (name.empty() || name.find_first_of("/.") != std::string::npos) {
    throw std::invalid_argument("bad model name '" + name + "'");
  }
  const std::string key = recipe_key({read_file(script_path()), name});
  return cached_build_file("test-models", key, name + ".onnx",
                           [&](const std::string& tmp) { run_script_into(name, tmp); });
}

}  // namespace kovtan::testing
