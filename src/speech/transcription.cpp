#include "speech/transcription.h"

#include <algorithm>

#include "common/pycompat.h"
#include "speech/audio_decode.h"
#include "speech/pause_chunking.h"
#include "speech/word_segments.h"

namespace kovtan::speech {
namespace {

constexpr double kLowConfidence = 0.5;

// Middle of the overlap between two neighbouring chunks, in seconds; none when they do not overlap.
std::optional<double> overlap_middle_s(const Chunk& earlier, const Chunk& later) {
  if (earlier.end <= later.start) return std::nullopt;
  return static_cast<double>(later.start + earlier.end) / 2.0 / SAMPLE_RATE;
}

}  // namespace

Json TranscriptionResult::to_json() const {
  Json j = Json::object();
  j["has_audio"] = has_audio;
  j["duration_s"] = duration_s;
  j["sound_s"] = sound_s;
  Json w = Json::array();
  for (const auto& word : words) w.push_back(word.to_json());
  j["words"] = std::move(w);
  Json s = Json::array();
  for (const auto& seg : segments) s.push_back(seg.to_json());
  j["segments"] = std::move(s);
  j["confidence"] = confidence ? Json(*confidence) : Json(nullptr);
  j["low_confidence_ratio"] = low_confidence_ratio;
  return j;
}

TranscriptionResult transcribe(const Recognizer& recognizer, std::span<const int16_t> audio,
                               const std::function<void(double)>& on_progress,
                               const std::function<bool()>& should_stop) {
  return transcribe([&](std::span<const float> chunk, double offset_s) { return recognizer.words(chunk, offset_s); },
                    audio, on_progress, should_stop);
}

TranscriptionResult transcribe(const ChunkWords& recognise, std::span<const int16_t> audio,
                               const std::function<void(double)>& on_progress,
                               const std::function<bool()>& should_stop) {
  const double duration = static_cast<double>(audio.size()) / SAMPLE_RATE;
  const std::vector<Chunk> chunks = split_at_pauses(audio);
  int64_t total = 0;
  for (const Chunk& c : chunks) total += c.end - c.start;
  const int64_t sound_samples = total;
  if (total == 0) total = 1;

  std::vector<TranscriptWord> words;
  int64_t done = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (should_stop && should_stop()) break;
    const Chunk& chunk = chunks[i];
    const std::vector<float> samples = _to_float(audio.subspan(chunk.start, chunk.end - chunk.start));
    const std::optional<double> keep_from = i > 0 ? overlap_middle_s(chunks[i - 1], chunk) : std::nullopt;
    const std::optional<double> keep_before = i + 1 < chunks.size() ? overlap_middle_s(chunk, chunks[i + 1]) : std::nullopt;
    for (TranscriptWord& w : recognise(samples, static_cast<double>(chunk.start) / SAMPLE_RATE)) {
      if (keep_from && w.start < *keep_from) continue;
      if (keep_before && w.start >= *keep_before) continue;
      words.push_back(std::move(w));
    }
    done += chunk.end - chunk.start;
    if (on_progress) on_progress(static_cast<double>(done) / static_cast<double>(total));
  }
  std::stable_sort(words.begin(), words.end(),
                   [](const TranscriptWord& a, const TranscriptWord& b) { return a.start < b.start; });

  TranscriptionResult result;
  result.has_audio = !audio.empty();
  result.duration_s = pycompat::py_round(duration, 2);
  result.sound_s = chunks.empty() ? 0.0 : pycompat::py_round(static_cast<double>(sound_samples) / SAMPLE_RATE, 2);
  result.segments = segments_from_words(words);
  if (!words.empty()) {
    double sum = 0.0, low = 0.0;
    for (const TranscriptWord& w : words) {
      sum += w.confidence;
      if (w.confidence < kLowConfidence) low += 1.0;
    }
    const double n = static_cast<double>(words.size());
    result.confidence = pycompat::py_round(sum / n, 3);
    result.low_confidence_ratio = pycompat::py_round(low / n, 3);
  }
  result.words = std::move(words);
  return result;
}

}  // namespace kovtan::speech
