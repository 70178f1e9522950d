#include "support/speech_models.h"

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "support/build_cache.h"
#include "support/file_bytes.h"
#include "support/media_fixtures.h"
#include "support/model_script.h"
#include "support/test_paths.h"

namespace kovtan::testing {

namespace {

// The folder of the generated models, the network made as `variant` says ("" for the working one).
std::string models_dir(const std::string& variant) {
  const std::string script = kovtan::testing::source_dir() + "/tests/support/make_speech_models.py";
  const std::string key = recipe_key({read_whole_file(script), variant});
  std::vector<std::string> args;
  if (!variant.empty()) args.push_back(variant);
  std::string dir;
  for (const char* name : {"speech_en.onnx", "speech_en_tokens.txt"}) {
    const std::string path = cached_build_file("speech-models", key, name, [&](const std::string& tmp) {
      run_model_script(script, args, name, tmp);
    });
    dir = std::filesystem::path(path).parent_path().string();
  }
  return dir;
}

}  // namespace

std::string speech_models_dir() { return models_dir(""); }

std::string broken_speech_models_dir(const std::string& variant) {
  if (variant.empty()) throw std::invalid_argument("name the rule the model is to break");
  return models_dir(variant);
}

std::string lo_hi_recording() {
  return custom_media_fixture(
      "lo_hi_1.3s_320x180.mp4",
      {"-f", "lavfi", "-i", "color=c=black:s=320x180:r=25:d=1.3", "-f", "lavfi", "-i",
       "aevalsrc=if(lt(t\\,0.6)\\,0.5*sin(2*PI*300*t)\\,if(lt(t\\,0.7)\\,0\\,0.5*sin(2*PI*3000*t))):s=48000:d=1.3",
       "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-shortest"});
}

}  // namespace kovtan::testing
