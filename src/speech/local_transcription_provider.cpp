#include "speech/local_transcription_provider.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/models.h"
#include "speech/audio_decode.h"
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

// The content of an installed model file; nullopt with a message naming the file when it is missing.
std::optional<std::string> read_model(const std::string& model_id, std::string& error) {
  const std::string path = models::model_path(model_id);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "the on-device speech model is not installed: " + path + " is missing";
    return std::nullopt;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

int inference_threads() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, cores - 1);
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
  std::string error;
  const auto model = read_model("speech_en", error);
  if (!model) return failed(error);
  const auto tokens = read_model("speech_en_tokens", error);
  if (!tokens) return failed(error);

  const Recognizer recognizer(*model, *tokens, inference_threads());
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
