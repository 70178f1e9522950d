#include "speech/local_transcription_provider.h"

#include "common/models.h"
#include "speech/audio_decode.h"
#include "speech/model_files.h"
#include "speech/transcription.h"

namespace kovtan::speech {
namespace {

using llm_providers::Transcription;

Transcription failed(std::string message) {
  Transcription t;
  t.success = false;
  t.error = std::move(message);
  return t;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_english(const std::optional<std::string>& language) {
  if (!language) return true;
  const std::string& lang = *language;
  if (lang.size() < 2 || ascii_lower(lang[0]) != 'e' || ascii_lower(lang[1]) != 'n') return false;
  return lang.size() == 2 || lang[2] == '-';
}

Transcription LocalTranscriptionProvider::transcribe(const std::string& audio_path,
                                                     const std::optional<std::string>& language, bool) {
  if (!is_english(language)) return failed(ENGLISH_ONLY_MESSAGE);
  std::string model, tokens;
  try {
    model = read_model_file("speech_en");
    tokens = read_model_file("speech_en_tokens");
  } catch (const ModelNotInstalled& e) {
    return failed(e.what());
  }
  const Recognizer recognizer(model, tokens, inference_threads(), models::model_path("speech_en"));
  const DecodedAudio decoded = decode_audio(audio_path);
  if (decoded.returncode != 0) return failed("audio decode failed: " + decoded.stderr_tail);
  const TranscriptionResult result = speech::transcribe(recognizer, decoded.samples);

  Transcription answer;
  answer.success = true;
  for (const TranscriptSegment& s : result.segments) answer.segments.push_back({s.start, s.end, s.text});
  for (const TranscriptWord& w : result.words) answer.words.push_back({w.word, w.start, w.end, nullptr});
  return answer;
}

void install_local_transcription_provider() {
  llm_providers::set_transcription_provider_factory([](const std::optional<std::string>&) {
    return std::make_shared<LocalTranscriptionProvider>();
  });
}

}  // namespace kovtan::speech
