#include "media_tools/transcribe_video.h"

#include <filesystem>

#include "common/fsutil.h"
#include "common/pycompat.h"
#include "common/unicode_text.h"
#include "common/utf8_text.h"
#include "media_tools/ffmpeg_runner.h"
#include "media_tools/media_paths.h"

namespace kovtan::tools {
namespace {

constexpr const char* kOperation = "transcribe_video";

// A provider's text trimmed, and made fit for the record: a byte that starts no well-formed sequence is no
// white space and shows as U+FFFD, so the record always writes as JSON.
std::string clean_text(const std::string& text) { return utf8_text::valid(unicode_text::strip_spaces(text)); }

Json segment_json(const llm_providers::TranscriptionSegment& seg) {
  Json j = Json::object();
  j["start"] = pycompat::py_round(seg.start, 2);
  j["end"] = pycompat::py_round(seg.end, 2);
  j["text"] = clean_text(seg.text);
  return j;
}

Json word_json(const llm_providers::TranscriptionWord& w) {
  Json j = Json::object();
  j["word"] = clean_text(w.word);
  j["start"] = pycompat::py_round(w.start, 2);
  j["end"] = pycompat::py_round(w.end, 2);
  if (!pycompat::reads_as_false(w.speaker_id)) j["speaker_id"] = w.speaker_id;
  return j;
}

// Steps after a successful extraction; every failure becomes a record.
ToolResult transcribe_audio(const std::string& audio_path, const std::optional<std::string>& api_key,
                            const std::optional<std::string>& language, bool word_timestamps) {
  try {
    auto provider = llm_providers::get_transcription_provider(api_key);
    return _transcription_result(provider->transcribe(audio_path, language, word_timestamps), word_timestamps);
  } catch (const std::exception& e) {
    return ToolResult::failure(e.what(), kOperation);
  } catch (...) {
    return ToolResult::failure("the transcription provider failed with an unknown error", kOperation);
  }
}

std::string audio_file_name(const std::string& input_path) {
  std::string base = split_extension(input_path).first;
  size_t slash = base.rfind('/');
  if (slash != std::string::npos) base = base.substr(slash + 1);
  return base + "_transcribe_audio.mp3";
}

}  // namespace

ToolResult _transcription_result(const llm_providers::Transcription& answer, bool word_timestamps) {
  if (!answer.success) return ToolResult::failure(answer.error, kOperation);
  Json segments = Json::array();
  std::string transcript;
  for (size_t i = 0; i < answer.segments.size(); ++i) {
    Json seg = segment_json(answer.segments[i]);
    if (i) transcript += ' ';
    transcript += seg["text"].get<std::string>();
    segments.push_back(std::move(seg));
  }
  ToolResult result = ToolResult::ok();
  result.set_operation(kOperation).set("transcript", transcript).set("segments", std::move(segments));
  if (word_timestamps) {
    Json words = Json::array();
    for (const auto& w : answer.words) words.push_back(word_json(w));
    result.set("words", std::move(words));
  }
  return result;
}

ToolResult transcribe_video(const std::string& input_path, const std::optional<std::string>& api_key,
                            const std::optional<std::string>& language, bool _word_timestamps) {
  if (!llm_providers::transcription_provider_available()) {
    return ToolResult::failure(llm_providers::NO_PROVIDER_MESSAGE, kOperation);
  }
  // A private folder of the temp area keeps the audio away from the user's files and apart from other
  // calls, whatever their inputs are called.
  const fsutil::ScopedDir folder("transcribe_");
  const std::string audio_path = folder.file(audio_file_name(input_path));

  ToolResult extracted = run_ffmpeg({"ffmpeg", "-y", "-i", input_path, "-vn", "-c:a", "mp3", audio_path});
  if (!extracted.success()) return ToolResult::failure(extracted.error().value_or(""), kOperation);
  return transcribe_audio(audio_path, api_key, language, _word_timestamps);
}

}  // namespace kovtan::tools
