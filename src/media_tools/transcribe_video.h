// The video transcription tool: extracts a media file's audio to an MP3 in the process temp folder with
// the ffmpeg runner, hands it to the outside transcription provider and reshapes the answer into a
// ToolResult with the transcript, timed segments and, on request, timed words. The MP3 never outlives the
// call. Thread-safety: runs on the caller's thread; concurrent calls use separate private folders.
#pragma once

#include <optional>
#include <string>

#include "common/tool_result.h"
#include "media_tools/transcription_provider.h"

namespace kovtan::tools {

// Record: `success`, `error`, `operation` "transcribe_video", then on success `transcript`, `segments`
// ({start, end, text}) and, when `_word_timestamps` is true, `words` ({word, start, end[, speaker_id]}).
// Without a provider, an extraction failure (ffmpeg's standard error), a provider failure or a provider
// that throws: `success` false with the message. A program that cannot be started, a temp folder that
// cannot be made and a failure to remove the audio file afterwards are thrown.
ToolResult transcribe_video(const std::string& input_path, const std::optional<std::string>& api_key = std::nullopt,
                            const std::optional<std::string>& language = std::nullopt,
                            bool _word_timestamps = false);

// The success record for a provider's answer: texts trimmed of Unicode white space, each byte of them that
// starts no well-formed UTF-8 sequence shown as U+FFFD, times rounded to 2 decimals, segment texts
// joined with single spaces; `words` only when `word_timestamps` is true, `speaker_id` only when set.
// A failed answer gives the failure record with its error text.
ToolResult _transcription_result(const llm_providers::Transcription& answer, bool word_timestamps);

}  // namespace kovtan::tools
