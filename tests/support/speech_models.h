// The tiny speech recogniser of make_speech_models.py, made at test time with the system /usr/bin/python3
// and cached in the build folder: a models folder holding speech_en.onnx and speech_en_tokens.txt, ready to
// be named by KOVTAN_MODELS_DIR. Its network says "\u2581lo" for energy in the bands around 150-600 Hz,
// "\u2581hi" for 1.5-5 kHz and the blank (id 0) for silence, one output frame per 80 ms.
// Thread-safety: safe from any thread and from several test processes at once.
#pragma once

#include <string>

namespace kovtan::testing {

// Absolute path of the folder; throws std::runtime_error with the script's stderr when it fails.
std::string speech_models_dir();

// The same folder with a network that breaks one rule of its contract: `variant` is one of the script's
// VARIANTS ("breaks_input_name", "breaks_input_count").
std::string broken_speech_models_dir(const std::string& variant);

// A 1.3 s 320x180 H.264/AAC video whose sound is 0.6 s of 300 Hz, 0.1 s of silence and 0.6 s of 3 kHz at
// half scale: the generated recogniser hears "lo hi" in it, the words starting near 0.0 s and 0.7 s.
std::string lo_hi_recording();

}  // namespace kovtan::testing
