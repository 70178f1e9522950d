// The outside transcription provider that the transcription tools call: speech in an audio file becomes
// timed segments and, on request, timed words. The engine carries no provider of its own; an embedding
// application installs a factory, and without one every call reports that transcription is unavailable.
// Thread-safety: the factory slot is guarded by a lock; providers themselves must be safe to call from the
// thread that asked for them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"

namespace kovtan::llm_providers {

struct TranscriptionSegment {
  double start = 0.0;  // seconds
  double end = 0.0;
  std::string text;
};

struct TranscriptionWord {
  std::string word;
  double start = 0.0;
  double end = 0.0;
  Json speaker_id;  // the provider's own id (text or number); null, "" and 0 mean none
};

// A provider's answer. `error` is read only when `success` is false; `words` only when word timing was
// asked for.
struct Transcription {
  bool success = false;
  std::string error;
  std::vector<TranscriptionSegment> segments;
  std::vector<TranscriptionWord> words;
};

class TranscriptionProvider {
 public:
  virtual ~TranscriptionProvider() = default;
  // Transcribes the audio file at `audio_path`. A provider may throw instead of answering with
  // `success` false; either way the caller reports the failure's message.
  virtual Transcription transcribe(const std::string& audio_path, const std::optional<std::string>& language,
                                   bool word_timestamps) = 0;
};

// Makes a provider for an API key (absent: the provider's own default credentials).
using ProviderFactory =
    std::function<std::shared_ptr<TranscriptionProvider>(const std::optional<std::string>& api_key)>;

// Raised when no provider is installed.
class ProviderUnavailable : public Error {
 public:
  using Error::Error;
};

// Installs the factory for the process; an empty function removes it. Returns the previous one.
ProviderFactory set_transcription_provider_factory(ProviderFactory factory);
// Whether a factory is installed.
bool transcription_provider_available();
// A provider from the installed factory. Throws ProviderUnavailable when none is installed, and
// std::runtime_error when the factory gives no provider.
std::shared_ptr<TranscriptionProvider> get_transcription_provider(const std::optional<std::string>& api_key);

// The message of ProviderUnavailable.
inline constexpr const char* NO_PROVIDER_MESSAGE = "Transcription is not available: no transcription provider is installed";

}  // namespace kovtan::llm_providers
