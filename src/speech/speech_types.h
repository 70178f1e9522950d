// The values that flow through on-device speech recognition: the module's fixed numbers, one recognised word
// and one segment of words, each with the JSON form the analysis posts. Samples are 16 kHz mono, carried as
// signed 16-bit integers until a chunk is handed to the recogniser as floats.
// Thread-safety: constants and plain values only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"

namespace kovtan::speech {

inline constexpr int SAMPLE_RATE = 16000;    // samples per second of decoded speech audio
inline constexpr int N_FFT = 512;            // feature frame and FFT length, samples
inline constexpr int WIN_LENGTH = 400;       // Hann window inside the frame, samples (25 ms)
inline constexpr int HOP_LENGTH = 160;       // feature frame step, samples (10 ms)
inline constexpr int N_MELS = 80;            // mel bands
inline constexpr double PREEMPHASIS = 0.97;
inline constexpr double LOG_GUARD = 5.960464477539063e-08;  // 2^-24, keeps log() finite on silence
inline constexpr double FRAME_S = 0.08;      // seconds per recogniser output frame (8 feature frames)
inline constexpr double MAX_CHUNK_S = 30.0;  // longest chunk handed to the recogniser, before padding
inline constexpr double MIN_PAUSE_S = 0.25;  // shortest quiet gap that keeps two runs of speech apart
inline constexpr double SEGMENT_GAP_S = 0.7; // a pause at least this long starts a new segment
inline constexpr const char* WORD_START = "\u2581";  // marks a token that begins a word

using Samples = std::vector<int16_t>;

// A word the recogniser heard. Times are seconds from the start of the recording, rounded to 2 decimals,
// `end` >= `start`; `confidence` is the mean probability of its tokens, rounded to 3 decimals.
struct TranscriptWord {
  std::string word;
  double start = 0.0;
  double end = 0.0;
  double confidence = 0.0;

  Json to_json() const;  // {"word", "start", "end", "confidence"}
  friend bool operator==(const TranscriptWord&, const TranscriptWord&) = default;
};

// A run of consecutive words: the first word's start, the last word's end, the texts joined by one space.
struct TranscriptSegment {
  double start = 0.0;
  double end = 0.0;
  std::string text;

  Json to_json() const;  // {"start", "end", "text"}
  friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

// Speech recognition that cannot start: ONNX Runtime missing or unusable, a model it cannot load.
class SpeechError : public Error {
 public:
  using Error::Error;
};

}  // namespace kovtan::speech
