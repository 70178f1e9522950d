// The outside text-to-speech provider that the voiceover tool calls. The engine carries no provider of its
// own; an embedding application installs a factory, and without one the tool fails with
// VoiceProviderUnavailable. The service key travels from the tool to the provider only; neither side writes
// it to a log, a message or a result.
// Thread-safety: the factory slot is guarded by a lock; a provider must be safe to call from the thread that
// asked for it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/errors.h"

namespace kovtan::voice_providers {

// A provider's answer: on success the path of an audio file it wrote, which the caller may move away; on
// failure a message for the user.
struct SpeechResult {
  bool success = false;
  std::string error;
  std::string audio_path;
};

class VoiceProvider {
 public:
  virtual ~VoiceProvider() = default;
  // The voice used when the caller names none.
  virtual std::string DEFAULT_VOICE_ID() const = 0;
  // The web host at which a user obtains a service key, for the missing-key message.
  virtual std::string key_web_host() const = 0;
  // Speaks `text` in `voice_id`, blocking until the file is written or the attempt has failed.
  virtual SpeechResult generate_speech(const std::string& text, const std::string& voice_id,
                                       const std::string& api_key) = 0;
};

using VoiceProviderFactory = std::function<std::shared_ptr<VoiceProvider>()>;

// Raised when no provider is installed.
class VoiceProviderUnavailable : public Error {
 public:
  using Error::Error;
};

inline constexpr const char* NO_VOICE_PROVIDER_MESSAGE =
    "Voiceover is not available: no text-to-speech provider is installed";

// Installs the factory for the process; an empty function removes it. Returns the previous one.
VoiceProviderFactory set_voice_provider_factory(VoiceProviderFactory factory);
// A provider from the installed factory. Throws VoiceProviderUnavailable when none is installed or the
// factory gives none.
std::shared_ptr<VoiceProvider> get_voice_provider();

}  // namespace kovtan::voice_providers
