// The whole-recording pipeline with a scripted recogniser in place of the network: chunk order, progress,
// stops, the summary figures, sorting and the overlap between the pieces of a cut run.
#include "speech/transcription.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/pycompat.h"
#include "speech/square_wave.h"

namespace kovtan::speech {
namespace {

// Loud square-wave hops and silent hops, in order: {hops, loud?}.
Samples loud_or_silent(const std::vector<std::pair<int64_t, bool>>& stretches) {
  std::vector<Stretch> levels;
  for (auto [hops, loud] : stretches) levels.push_back({hops, loud ? kLoud : int16_t{0}});
  return audio_of(levels);
}

// Answers each chunk from a script and records what it was given.
struct ScriptedRecognizer {
  struct Call {
    double offset_s;
    size_t samples;
    float first_sample;
  };
  std::vector<Call> calls;
  std::function<std::vector<TranscriptWord>(size_t call, double offset_s)> answer = [](size_t, double) {
    return std::vector<TranscriptWord>{};
  };

  ChunkWords fn() {
    return [this](std::span<const float> audio, double offset_s) {
      calls.push_back({offset_s, audio.size(), audio.empty() ? 0.0f : audio[0]});
      return answer(calls.size() - 1, offset_s);
    };
  }
};

// Runs [10, 90) and [135, 415) hops: chunks (0, 16000) and (20000, 68000) in samples.
Samples two_chunk_audio() { return loud_or_silent({{10, false}, {80, true}, {45, false}, {280, true}, {85, false}}); }

// Three runs far apart: chunks of 1 s starting at 0 s, 4.9 s and 9.8 s.
Samples three_chunk_audio() {
  return loud_or_silent({{10, false}, {80, true}, {410, false}, {80, true}, {410, false}, {80, true}, {100, false}});
}

TEST(Transcribe, EmptyAndSilentRecordings) {
  struct Case {
    const char* name;
    Samples audio;
    bool has_audio;
    double duration_s;
  };
  const std::vector<Case> cases = {
      {"empty", {}, false, 0.0},
      {"10 s of silence", Samples(160000, 0), true, 10.0},
      {"2000 samples: 0.125 rounds to the even 0.12", Samples(2000, 0), true, 0.12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRecognizer rec;
    int progress_calls = 0;
    const TranscriptionResult r = transcribe(rec.fn(), c.audio, [&](double) { ++progress_calls; });
    EXPECT_EQ(r.has_audio, c.has_audio);
    EXPECT_EQ(r.duration_s, c.duration_s);
    EXPECT_EQ(r.sound_s, 0.0);
    EXPECT_TRUE(r.words.empty());
    EXPECT_TRUE(r.segments.empty());
    EXPECT_FALSE(r.confidence);
    EXPECT_EQ(r.low_confidence_ratio, 0.0);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(progress_calls, 0);
    EXPECT_EQ(json::dumps(r.to_json()),
              std::string("{\"has_audio\": ") + (c.has_audio ? "true" : "false") + ", \"duration_s\": " +
                  pycompat::py_float_str(c.duration_s) + ", \"sound_s\": 0.0, \"words\": [], \"segments\": [], "
                  "\"confidence\": null, \"low_confidence_ratio\": 0.0}");
  }
}

TEST(Transcribe, ChunksProgressAndSoundLength) {
  ScriptedRecognizer rec;
  std::vector<double> progress;
  const Samples audio = two_chunk_audio();
  const TranscriptionResult r = transcribe(rec.fn(), audio, [&](double f) { progress.push_back(f); });
  EXPECT_EQ(progress, (std::vector<double>{0.25, 1.0}));
  EXPECT_EQ(r.sound_s, 4.0);
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[0].offset_s, 0.0);
  EXPECT_EQ(rec.calls[0].samples, 16000u);
  EXPECT_EQ(rec.calls[1].offset_s, 1.25);
  EXPECT_EQ(rec.calls[1].samples, 48000u);
}

TEST(Transcribe, StopsBetweenChunks) {
  struct Case {
    const char* name;
    size_t stop_before;  // chunk index at which should_stop first answers true
    size_t recognised;
    size_t progress_calls;
  };
  const std::vector<Case> cases = {
      {"before the first", 0, 0, 0},
      {"before the second of three", 1, 1, 1},
      {"never", 99, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRecognizer rec;
    rec.answer = [](size_t call, double offset_s) {
      return std::vector<TranscriptWord>{{"w" + std::to_string(call), offset_s + 0.1, offset_s + 0.3, 0.8}};
    };
    size_t asked = 0, progress_calls = 0;
    const Samples audio = three_chunk_audio();
    const TranscriptionResult r =
        transcribe(rec.fn(), audio, [&](double) { ++progress_calls; }, [&] { return asked++ >= c.stop_before; });
    EXPECT_EQ(rec.calls.size(), c.recognised);
    EXPECT_EQ(r.words.size(), c.recognised);
    EXPECT_EQ(progress_calls, c.progress_calls);
    EXPECT_EQ(r.sound_s, 3.0);  // every chunk counts, recognised or not: 3 x 100 hops
    EXPECT_EQ(r.confidence.has_value(), c.recognised > 0);
    EXPECT_EQ(r.low_confidence_ratio, 0.0);
  }
}

TEST(Transcribe, ConfidenceAndLowShare) {
  ScriptedRecognizer rec;
  rec.answer = [](size_t, double) {
    return std::vector<TranscriptWord>{{"a", 0.1, 0.2, 0.9}, {"b", 0.2, 0.3, 0.5}, {"c", 0.3, 0.4, 0.499}};
  };
  const Samples audio = loud_or_silent({{100, true}});
  const TranscriptionResult r = transcribe(rec.fn(), audio);
  EXPECT_EQ(r.confidence, 0.633);
  EXPECT_EQ(r.low_confidence_ratio, 0.333);
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].text, "a b c");
}

TEST(Transcribe, WordsSortedByStartAcrossChunks) {
  ScriptedRecognizer rec;
  rec.answer = [](size_t call, double) {
    if (call == 0) return std::vector<TranscriptWord>{{"a", 0.2, 0.3, 0.9}, {"late", 6.0, 6.1, 0.9}};
    return std::vector<TranscriptWord>{{"early", 5.5, 5.6, 0.9}, {"same", 6.0, 6.2, 0.9}};
  };
  const Samples audio = three_chunk_audio();
  const TranscriptionResult r = transcribe(rec.fn(), audio, {}, [&] { return rec.calls.size() >= 2; });
  std::vector<std::string> order;
  for (const auto& w : r.words) order.push_back(w.word);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "early", "late", "same"}));
}

// A 31 s loud run is cut at 20 s into pieces that share [19.9 s, 20.1 s). Whatever the recogniser hears in
// that overlap from both pieces is listed once: the earlier piece's words before 20.0 s, the later piece's
// from 20.0 s on.
TEST(Transcribe, OverlapOfACutRunIsListedOnce) {
  ScriptedRecognizer rec;
  rec.answer = [](size_t call, double offset_s) {
    const std::string tag = call == 0 ? "#early" : "#late";
    std::vector<TranscriptWord> heard;
    for (double t : {10.0, 19.95, 20.0, 20.05, 25.0}) {
      if (t >= offset_s && t < offset_s + 20.2) heard.push_back({std::to_string(t).substr(0, 5) + tag, t, t + 0.04, 0.9});
    }
    return heard;
  };
  const Samples audio = loud_or_silent({{3100, true}});
  const TranscriptionResult r = transcribe(rec.fn(), audio);
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[1].offset_s, 19.9);
  std::vector<std::string> heard;
  for (const auto& w : r.words) heard.push_back(w.word);
  EXPECT_EQ(heard, (std::vector<std::string>{"10.00#early", "19.95#early", "20.00#late", "20.05#late", "25.00#late"}));
  EXPECT_EQ(r.sound_s, 31.2);  // the overlap counts twice in the sound length
}

}  // namespace
}  // namespace kovtan::speech
