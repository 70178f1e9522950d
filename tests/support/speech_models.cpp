#include "support/speech_models.h"

#include <filesystem>

#include "support/build_cache.h"
#include "support/model_script.h"

namespace kovtan::testing {

std::string speech_models_dir() {
  const std::string script = std::string(KOVTAN_SOURCE_DIR) + "/tests/support/make_speech_models.py";
  const std::string key = recipe_key({read_whole_file(script)});
  std::string dir;
  for (const char* name : {"speech_en.onnx", "speech_en_tokens.txt"}) {
    const std::string path = cached_build_file("speech-models", key, name, [&](const std::string& tmp) {
      run_model_script(script, {}, name, tmp);
    });
    dir = std::filesystem::path(path).parent_path().string();
  }
  return dir;
}

}  // namespace kovtan::testing
