#include "support/tiny_models.h"

#include <stdexcept>

#include "support/build_cache.h"
#include "support/file_bytes.h"
#include "support/model_script.h"
#include "support/test_paths.h"

namespace kovtan::testing {

namespace {

std::string script_path() { return kovtan::testing::source_dir() + "/tests/support/make_models.py"; }

}  // namespace

std::string tiny_model(const std::string& name) {
  if (name.empty() || name.find_first_of("/.") != std::string::npos) {
    throw std::invalid_argument("bad model name '" + name + "'");
  }
  const std::string key = recipe_key({read_whole_file(script_path()), name});
  return cached_build_file("test-models", key, name + ".onnx", [&](const std::string& tmp) {
    run_model_script(script_path(), {name}, name + ".onnx", tmp);
  });
}

}  // namespace kovtan::testing
