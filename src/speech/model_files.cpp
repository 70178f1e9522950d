#include "speech/model_files.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/cpu_cores.h"
#include "common/models.h"

namespace kovtan::speech {

std::string read_model_file(const std::string& model_id) {
  const std::string path = models::model_path(model_id);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ModelNotInstalled("the on-device speech model is not installed: " + path + " is missing");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw SpeechError("the speech model file " + path + " could not be read");
  return bytes.str();
}

int inference_threads() {
  return std::max(1, cpu_cores::usable_cpu_count() - 1);
}

}  // namespace kovtan::speech
