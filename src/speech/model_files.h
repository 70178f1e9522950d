// The speech models as an install holds them: the network `speech_en` and its token list `speech_en_tokens`
// in the models folder, and the inference thread count the engine gives the recogniser.
// Thread-safety: plain reads, safe from any thread.
#pragma once

#include <string>

#include "speech/speech_types.h"

namespace kovtan::speech {

// A model file that is not there: the message names the file the install must be given.
class ModelNotInstalled : public SpeechError {
 public:
  using SpeechError::SpeechError;
};

// The bytes of the model file of `model_id`. Throws ModelNotInstalled ("the on-device speech model is not
// installed: <path> is missing") when it is not there, SpeechError naming the file when it is there but
// cannot be read whole (models::read_model_bytes).
std::string read_model_file(const std::string& model_id);

// One fewer than the processors this process may run on (its affinity mask and CPU quota), at least one.
int inference_threads();

}  // namespace kovtan::speech
