#include "media_tools/transcribe_video.h"

#include <filesystem>

#include "common/fsutil.h"
#include "common/pycompat.h"
#include "media_tools/ffmpeg_runner.h"
#include "media_tools/media_paths.h"

namespace kovtan::tools {
namespace {

constexpr const char* kOperation = "transcribe_video";

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point that starts at `i` (0xFFFD for a byte that starts no valid sequence) and its length.
std::pair<char32_t, size_t> decode_at(const std::string& s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = b(i);
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  char32_t c = len == 1 ? b0 : (b0 & (0xFF >> (len + 1)));
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (b(i + k) & 0x3F);
  }
  return {c, len};
}

// Start of the code point that ends just before `end`.
size_t previous_start(const std::string& s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

Json segment_json(const llm_providers::TranscriptionSegment& seg) {
  Json j = Json::object();
  j["start"] = pycompat::py_round(seg.start, 2);
  j["end"] = pycompat::py_round(seg.end, 2);
  j["text"] = strip_white_space(seg.text);
  return j;
}

Json word_json(const llm_providers::TranscriptionWord& w) {
  Json j = Json::object();
  j["word"] = strip_white_space(w.word);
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

std::string strip_white_space(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    auto [c, len] = decode_at(text, begin);
    if (!is_white_space(c)) break;
    begin += len;
  }
  while (end > begin) {
    size_t start = previous_start(text, end);
    auto [c, len] = decode_at(text, start);
    if (start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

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
