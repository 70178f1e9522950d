#include "text/caption_tool.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "common/fsutil.h"
#include "common/unicode_text.h"
#include "media_tools/transcription_provider.h"
#include "text/caption_media.h"
#include "text/caption_overlay.h"
#include "text/transcript_cache.h"

namespace kovtan::motion_graphics {
namespace fs = std::filesystem;

namespace {

constexpr const char* kOperation = "add_caption_style";

// The provider's words as word records, trimmed; throws with the provider's reason on a reported failure.
Json transcribe_words(const std::string& audio_path, const std::string& api_key, const std::string& language) {
  auto provider = llm_providers::get_transcription_provider(api_key);
  if (!provider) throw std::runtime_error("the transcription provider factory gave no provider");
  llm_providers::Transcription answer = provider->transcribe(audio_path, language, true);
  if (!answer.success) throw std::runtime_error(answer.error);
  Json words = Json::array();
  for (const auto& w : answer.words) {
    Json record = Json::object();
    record["word"] = unicode_text::strip_spaces(w.word);
    record["start"] = w.start;
    record["end"] = w.end;
    words.push_back(std::move(record));
  }
  return words;
}

}  // namespace

int caption_default_max_words(long long width) { return width >= 720 ? 3 : 1; }

int caption_default_font_size(long long width) {
  long long by_width = width >= 0 ? width / 14 : -((-width + 13) / 14);
  return static_cast<int>(std::max(24LL, std::min(56LL, by_width)));
}

std::string caption_audio_name(const std::string& input_path) {
  std::string name = fs::path(input_path).filename().string();
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.erase(dot);
  return name + "_cap_audio.mp3";
}

ToolResult add_caption_style(const std::string& input_path, const std::string& output_path,
                             const std::string& api_key, const CaptionStyleOptions& options) {
  // Groups of fewer than one word never end.
  if (options.max_words && *options.max_words <= 0) return ToolResult::failure("max_words must be at least 1", kOperation);
  if (!llm_providers::transcription_provider_available())
    throw llm_providers::ProviderUnavailable(llm_providers::NO_PROVIDER_MESSAGE);

  std::optional<Json> info = _get_video_info(input_path);
  if (!info) return ToolResult::failure("Could not probe video", kOperation);
  long long width = info->at("width").get<long long>();
  int max_words = options.max_words.value_or(caption_default_max_words(width));
  int font_size = options.font_size.value_or(caption_default_font_size(width));

  std::optional<Json> words = indexing::get_cached_transcript_words(input_path);
  if (!words) {
    const fsutil::ScopedDir audio("caption_audio_");
    std::string audio_path = audio.file(caption_audio_name(input_path));
    Json extracted = _run_ffmpeg({"ffmpeg", "-y", "-i", input_path, "-vn", "-c:a", "mp3", audio_path});
    if (!extracted.at("success").get<bool>())
      return ToolResult::failure(extracted.at("error").get<std::string>(), kOperation);
    try {
      words = transcribe_words(audio_path, api_key, options.language);
    } catch (const std::exception& e) {
      return ToolResult::failure(e.what(), kOperation);
    }
  }
  if (!words->is_array()) throw std::invalid_argument("the transcript words are not a list");
  if (words->empty()) return ToolResult::failure("No words transcribed", kOperation);

  std::vector<CaptionChunk> chunks;
  for (std::size_t i = 0; i < words->size(); i += static_cast<std::size_t>(max_words)) {
    std::size_t end = std::min(words->size(), i + static_cast<std::size_t>(max_words));
    chunks.emplace_back(words->begin() + static_cast<std::ptrdiff_t>(i), words->begin() + static_cast<std::ptrdiff_t>(end));
  }
  ToolResult result = _render_word_synced_captions_overlay(
      input_path, output_path, chunks, *info, options.style, options.position, options.font_style, font_size,
      options.text_color, options.highlight_color, options.outline_color);
  result.set_operation(kOperation);
  Json params = Json::object();
  params["style"] = options.style;
  params["font_size"] = font_size;
  params["max_words"] = max_words;
  result.set("params", params);
  return result;
}

const Json& MOTION_TOOLS() {
  static const Json tools = [] {
    auto prop = [](const char* type, const char* description) {
      Json p = Json::object();
      p["type"] = type;
      p["description"] = description;
      return p;
    };
    Json properties = Json::object();
    properties["style"] = prop("string", "pop/karaoke/boxed/minimal. Default pop");
    properties["position"] = prop("string", "top/center/bottom. Default bottom");
    properties["font_style"] =
        prop("string", "One of 38 bundled fonts \u2014 see system prompt font list. Default heavy");
    properties["font_size"] = prop("integer", "Auto if omitted");
    properties["text_color"] = prop("string", "Hex. Default #FFFFFF");
    properties["highlight_color"] = prop("string", "Active word color. Default #FFFF00");
    properties["outline_color"] = prop("string", "Default #000000");
    properties["max_words"] = prop("integer", "Words per caption group. Default 3");
    properties["language"] = prop("string", "en/es/hi etc. Default en");
    Json parameters = Json::object();
    parameters["type"] = "object";
    parameters["properties"] = properties;
    parameters["required"] = Json::array();
    Json function = Json::object();
    function["name"] = "add_caption_style";
    function["description"] =
        "Burn styled word-by-word captions onto video. Transcribes with Whisper then renders "
        "karaoke/pop/boxed/minimal style subtitles. Way better than plain subtitles.";
    function["parameters"] = parameters;
    Json entry = Json::object();
    entry["type"] = "function";
    entry["function"] = function;
    return Json::array({entry});
  }();
  return tools;
}

}  // namespace kovtan::motion_graphics
