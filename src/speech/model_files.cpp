#include "speech/model_files.h"

#include <algorithm>

#include "common/cpu_cores.h"
#include "common/models.h"

namespace kovtan::speech {

std::string read_model_file(const std::string& model_id) {
  const std::string path = models::model_path(model_id);
  try {
    return models::read_model_bytes(path);
  } catch (const models::ModelFileError& e) {
    if (e.missing()) throw ModelNotInstalled("the on-device speech model is not installed: " + path + " is missing");
    throw SpeechError(std::string("the speech model cannot be used: ") + e.what());
  }
}

int inference_threads() {
  return std::max(1, cpu_cores::usable_cpu_count() - 1);
}

}  // namespace kovtan::speech
