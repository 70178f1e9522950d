// One ONNX Runtime inference session made from model bytes in memory, on the CPU. ONNX Runtime itself is
// opened with dlopen the first time a session is made (not when the engine starts), so commands that never
// recognise speech never load it; it stays loaded for the rest of the process.
// Thread-safety: construction may happen on any thread; a session runs one call at a time per caller, and
// ONNX Runtime spreads each run over its own intra-op threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "speech/log_mel.h"
#include "speech/speech_types.h"

namespace kovtan::speech {

// The library names tried in order: the shared-object name (found through the program's run path, the
// library path or an already loaded copy), then the file beside the program and in ../lib.
std::vector<std::string> onnx_runtime_candidates();

class OnnxSession {
 public:
  // `threads` > 0 sets the intra-op thread count, otherwise ONNX Runtime chooses. Logs errors only.
  // Throws SpeechError when ONNX Runtime cannot be opened ("ONNX Runtime could not be loaded: ...") and
  // with ONNX Runtime's own message when the model cannot be loaded.
  OnnxSession(std::string_view model_bytes, int threads);
  ~OnnxSession();
  OnnxSession(const OnnxSession&) = delete;
  OnnxSession& operator=(const OnnxSession&) = delete;

  struct Tensor {
    std::vector<int64_t> shape;
    std::vector<float> data;
  };
  // Runs once with "audio_signal" = `features` as [1, rows, cols] and "length" = [`length`], asking for
  // every output, and returns the first. Throws SpeechError with ONNX Runtime's message when the run
  // fails, and when that output is not a float tensor.
  Tensor run(const FeatureMatrix& features, int64_t length) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovtan::speech
