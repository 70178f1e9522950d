// The caption style tool: burns styled word-by-word captions into a video. It probes the video, takes the
// timed words from the outside transcript cache or, when the cache has none, extracts the audio to MP3 and
// has the outside transcription provider transcribe it, cuts the words into groups of `max_words` and hands
// them to the caption overlay. Expected failures come back as a ToolResult with "operation"
// "add_caption_style"; `MOTION_TOOLS` describes the tool in the function-calling format.
//
// Without a transcription provider factory the call throws llm_providers::ProviderUnavailable before
// anything runs; without a transcript cache, indexing::TranscriptCacheUnavailable after the probe. The
// extracted audio lives in a private folder of the process's temporary folder and goes with it whatever
// happens; `api_key` reaches only the provider factory.
// Thread-safety: one call at a time (the overlay draws with the process-wide font caches).
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "common/tool_result.h"

namespace kovtan::motion_graphics {

struct CaptionStyleOptions {
  std::string style = "pop";
  std::string position = "bottom";
  std::string font_style = "heavy";
  std::optional<int> font_size;  // absent: max(24, min(56, width // 14))
  std::string text_color = "#FFFFFF";
  std::string highlight_color = "#FFFF00";
  std::string outline_color = "#000000";
  std::optional<int> max_words;  // absent: 3 from 720 px wide, else 1
  std::string language = "en";
};

ToolResult add_caption_style(const std::string& input_path, const std::string& output_path,
                             const std::string& api_key, const CaptionStyleOptions& options = {});

// The resolved automatic values for a video `width` pixels wide.
int caption_default_max_words(long long width);
int caption_default_font_size(long long width);

// The name of the extracted audio for a video: its file name without the extension + "_cap_audio.mp3"
// ("talk.final.mov" -> "talk.final_cap_audio.mp3", ".hidden" -> ".hidden_cap_audio.mp3").
std::string caption_audio_name(const std::string& input_path);

// The tool's schema: one function entry.
const Json& MOTION_TOOLS();

}  // namespace kovtan::motion_graphics
