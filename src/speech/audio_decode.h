// Reads a media file's speech audio: the first audio stream, down-mixed to one channel and resampled to
// 16 kHz, on the recording's clock (a late start and holes in the sound are kept as silence, so a sample's
// index over 16 kHz is its time in the file), as signed 16-bit samples from one ffmpeg child started through the process-wide launcher (so a
// job's abort can kill it; the samples read until then come back). A decode that goes wrong raises nothing:
// the caller gets the samples written so far with ffmpeg's exit status and the end of its messages, and
// decides what they mean. Thread-safety: blocks the calling thread; calls share nothing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "speech/speech_types.h"

namespace kovtan::speech {

// Characters of ffmpeg's standard error kept with a decode.
inline constexpr size_t DECODE_STDERR_TAIL_CHARS = 1500;

struct DecodedAudio {
  Samples samples;
  int returncode = 0;       // ffmpeg's exit status (negative: the signal that ended it)
  std::string stderr_tail;  // the last DECODE_STDERR_TAIL_CHARS characters ffmpeg wrote to standard error
};

// `max_seconds` (unset or 0: no limit) stops decoding after that much output. A program that cannot be
// started throws process::LaunchError.
DecodedAudio decode_audio(const std::string& path, std::optional<double> max_seconds = std::nullopt);

// Each sample / 32768 as a 32-bit float.
std::vector<float> _to_float(std::span<const int16_t> samples);

}  // namespace kovtan::speech
