#include "speech/pause_chunking.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "speech/audio_decode.h"
#include "speech/square_wave.h"

namespace kovtan::speech {
namespace {

Chunk hops(int64_t start, int64_t end) { return {start * kHop, end * kHop}; }

constexpr int16_t kQuietish = 7;  // energy 0.000214: above the silence floor, below the absolute threshold

TEST(SplitAtPauses, Chunks) {
  struct Case {
    const char* name;
    Samples audio;
    std::vector<Chunk> expected;
  };
  const std::vector<Case> cases = {
      {"fewer samples than one hop", Samples(159, 20000), {}},
      {"all zero", Samples(16000, 0), {}},
      {"percentile below the silence floor however loud a few hops are",
       audio_of({{1000, 0}, {10, 20000}, {1000, 0}}), {}},
      {"steady energy 0.0002 stays under the absolute threshold", audio_of({{500, kQuietish}}), {}},
      {"steady energy 0.01 over all whole hops", audio_of({{500, kLoud}}), {hops(0, 500)}},
      {"samples after the last whole hop never count", audio_of({{500, kLoud}}, 100), {hops(0, 500)}},
      {"padding of 10 hops inside the input", audio_of({{50, 0}, {100, kLoud}, {50, 0}}), {hops(40, 160)}},
      {"a pause of 24 hops is absorbed", audio_of({{100, kLoud}, {24, 0}, {100, kLoud}}), {hops(0, 224)}},
      {"a pause of 25 hops keeps the runs apart", audio_of({{100, kLoud}, {25, 0}, {100, kLoud}}),
       {hops(0, 110), hops(115, 225)}},
      {"a run of 3000 hops is kept whole", audio_of({{3000, kLoud}}), {hops(0, 3000)}},
      {"a run of 3001 equal hops is cut at two thirds", audio_of({{3001, kLoud}}), {hops(0, 2010), hops(1990, 3001)}},
      {"the cut falls at the quietest hop of the window",
       audio_of({{2500, kLoud}, {1, kLoud - 100}, {500, kLoud}}), {hops(0, 2510), hops(2490, 3001)}},
      {"a quieter hop before the window is not a cut",
       audio_of({{1500, kLoud}, {1, kLoud - 100}, {1500, kLoud}}), {hops(0, 2010), hops(1990, 3001)}},
      {"a long run is cut as often as needed", audio_of({{7001, kLoud}}),
       {hops(0, 2010), hops(1990, 4010), hops(3990, 6010), hops(5990, 7001)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_at_pauses(c.audio), c.expected);
  }
}

TEST(SplitAtPauses, ShorterLongestChunk) {
  EXPECT_EQ(split_at_pauses(audio_of({{300, kLoud}}), 1.0), (std::vector<Chunk>{hops(0, 76), hops(56, 142),
                                                                                   hops(122, 208), hops(188, 274),
                                                                                   hops(254, 300)}));
  EXPECT_THROW(split_at_pauses(audio_of({{300, kLoud}}), 0.019), std::invalid_argument);
}

TEST(ToFloat, DividesBy32768) {
  const Samples s = {-32768, 32767, 0, 16384};
  EXPECT_EQ(_to_float(s), (std::vector<float>{-1.0f, 0.999969482421875f, 0.0f, 0.5f}));
}

}  // namespace
}  // namespace kovtan::speech
