#include "audio/beat_pattern.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "audio/instruments.h"
#include "audio/synth_signals.h"

namespace kovtan::audio_synth {
namespace {

BeatPattern silent() { return BeatPattern{.with_kick = false, .with_hat = false}; }

TEST(BeatPattern, DeterministicHitsLandOnTheBeatGrid) {
  BeatPattern plucks = silent();
  plucks.with_pluck = {220.0, std::nullopt, 330.0};
  EXPECT_EQ(render_beat_pattern(4, plucks),
            placed(82687, {{0, synth_pluck(220, {.vol = 1.0})},
                           {41343, synth_pluck(330, {.vol = 1.0})},
                           {62015, synth_pluck(220, {.vol = 1.0})}}));

  BeatPattern subs = silent();
  subs.with_sub = true;
  subs.intensity = 0.5;
  const Signal pulse = synth_sub_pulse({.duration = 0.46875 * 1.8, .vol = 0.5});
  EXPECT_EQ(render_beat_pattern(3, subs), placed(62015, {{0, pulse}, {41343, pulse}}));

  BeatPattern fast = silent();
  fast.bpm = 240;
  fast.with_sub = true;
  EXPECT_EQ(render_beat_pattern(1, fast), placed(11025, {{0, synth_sub_pulse({.duration = 0.25 * 1.8, .vol = 1.0})}}));

  BeatPattern zero_note = silent();
  zero_note.with_pluck = {0.0};
  EXPECT_EQ(render_beat_pattern(1, zero_note), placed(20671, {{0, synth_pluck(0, {.vol = 1.0})}}));
}

// Sample positions where a hit starts: non-zero after a run of zeros.
std::vector<std::size_t> onsets(const Signal& s) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != 0.0f && (i == 0 || s[i - 1] == 0.0f)) out.push_back(i);
  }
  return out;
}

TEST(BeatPattern, NoisyHitsStartWhereTheGridSays) {
  struct Case {
    const char* name;
    BeatPattern pattern;
    long long beats;
    std::size_t length;
    std::vector<std::size_t> starts;
  };
  const Case cases[] = {
      {"hats", {.with_kick = false}, 4, 82687, {0, 10335, 20671, 31007, 41343, 51679, 62015, 72351}},
      {"dense hats", {.with_kick = false, .dense_hats = true}, 1, 20671, {0, 5167, 10335, 15503}},
      {"snares", {.with_kick = false, .with_hat = false, .with_snare = true}, 8, 165375, {41343, 124031}},
      {"dense without hats", {.with_kick = false, .with_hat = false, .dense_hats = true}, 4, 82687, {}},
  };
  for (const Case& c : cases) {
    const Signal s = render_beat_pattern(c.beats, c.pattern);
    EXPECT_EQ(s.size(), c.length) << c.name;
    EXPECT_EQ(onsets(s), c.starts) << c.name;
  }
  // Kicks ring longer than a beat's half: the downbeat is the loudest.
  const Signal kicks = render_beat_pattern(8, {.with_hat = false});
  auto peak_near = [&](std::size_t at) {
    float p = 0;
    for (std::size_t i = at; i < at + 2000; ++i) p = std::max(p, std::abs(kicks[i]));
    return p;
  };
  EXPECT_GT(peak_near(0), peak_near(20671) * 1.2f);
  EXPECT_GT(peak_near(82687), peak_near(103359) * 1.2f);
}

TEST(BeatPattern, LengthsAndSilence) {
  const Signal none = render_beat_pattern(0, {.with_sub = true, .with_snare = true});
  EXPECT_EQ(none, Signal(44100, 0.0f));
  EXPECT_EQ(render_beat_pattern(1, {.bpm = 60}).size(), 44100u);
  EXPECT_EQ(render_beat_pattern(4, silent()), Signal(82687, 0.0f));
  BeatPattern empty_pluck = silent();
  empty_pluck.with_pluck = {};
  EXPECT_EQ(render_beat_pattern(2, empty_pluck), Signal(41343, 0.0f));
}

TEST(BeatPattern, ValuesThatCannotBeAPatternAreRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::tuple<long long, double, std::string> cases[] = {
      {-1, 128, "-1 beats"},      {20001, 128, "20001 beats"},  {4, 0, "0.0 bpm"},
      {4, -120, "-120.0 bpm"},    {4, std::nan(""), "nan bpm"}, {4, inf, "inf bpm"},
      {1, 0.01, "6000.0 seconds"}, {20000, 128, "9375.0 seconds"},
  };
  for (const auto& [beats, bpm, text] : cases) {
    try {
      render_beat_pattern(beats, {.bpm = bpm});
      ADD_FAILURE() << "no error for " << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(render_beat_pattern(0, {.bpm = 1}).size(), 44100u);
}

}  // namespace
}  // namespace kovtan::audio_synth
