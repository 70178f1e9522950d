// The on-device transcription provider behind the transcription tools: it builds a recogniser from the
// installed models `speech_en` and `speech_en_tokens`, decodes the audio file, transcribes it and answers
// the segments and words. English only: a language other than none, "en" or "en-..." is refused. The API
// key is not used. Every failure is a failed answer with a sentence: a missing model file (named), a
// recogniser that cannot be built, a decode that ffmpeg ends with a non-zero status.
// Thread-safety: install from the engine's main before jobs start; each answer builds its own recogniser.
#pragma once

#include <optional>
#include <string>

#include "media_tools/transcription_provider.h"

namespace kovtan::speech {

inline constexpr const char* ENGLISH_ONLY_MESSAGE = "on-device transcription understands English only";

// Fills the process's transcription provider slot with the on-device provider.
void install_local_transcription_provider();

// The provider itself, for callers that want it without the slot.
class LocalTranscriptionProvider : public llm_providers::TranscriptionProvider {
 public:
  llm_providers::Transcription transcribe(const std::string& audio_path, const std::optional<std::string>& language,
                                          bool word_timestamps) override;
};

// None, "en" or "en-<region>" (ASCII letters in any case).
bool is_english(const std::optional<std::string>& language);

}  // namespace kovtan::speech
