// A whole recording transcribed: split at pauses, each chunk recognised in turn (only the current chunk is
// held as floats), words collected and sorted by start, grouped into segments, and the summary figures the
// analysis verdict reads. Where one long run was cut into pieces that overlap by 0.2 s, a word heard in the
// overlap is kept once: the earlier piece keeps words that start before the overlap's middle, the later one
// words that start at or after it. A stop (asked before each chunk) ends recognition early without error;
// the durations still describe the whole recording. Errors of the recogniser or a callback pass through.
// Thread-safety: runs on the caller's thread, callbacks included.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "speech/recognizer.h"
#include "speech/speech_types.h"

namespace kovtan::speech {

struct TranscriptionResult {
  bool has_audio = false;
  double duration_s = 0.0;  // samples / 16000, 2 decimals
  double sound_s = 0.0;     // all chunks' samples / 16000 (padding and overlaps included), 2 decimals
  std::vector<TranscriptWord> words;
  std::vector<TranscriptSegment> segments;
  std::optional<double> confidence;  // mean word confidence, 3 decimals; none without words
  double low_confidence_ratio = 0.0;  // share of words below 0.5, 3 decimals

  // {"has_audio", "duration_s", "sound_s", "words", "segments", "confidence" (null when none),
  //  "low_confidence_ratio"}
  Json to_json() const;
};

// The one thing transcription needs of a recogniser: the words of one chunk of float samples, with times
// already shifted by the chunk's offset in seconds.
using ChunkWords = std::function<std::vector<TranscriptWord>(std::span<const float> audio, double offset_s)>;

// `on_progress` gets, after each recognised chunk, the share of all chunk samples done so far (the last call
// passes exactly 1.0); `should_stop` is asked before each chunk.
TranscriptionResult transcribe(const Recognizer& recognizer, std::span<const int16_t> audio,
                               const std::function<void(double)>& on_progress = {},
                               const std::function<bool()>& should_stop = {});
TranscriptionResult transcribe(const ChunkWords& words, std::span<const int16_t> audio,
                               const std::function<void(double)>& on_progress = {},
                               const std::function<bool()>& should_stop = {});

}  // namespace kovtan::speech
