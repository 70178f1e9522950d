#include "audio/instruments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <stdexcept>

#include "audio/real_fft.h"
#include "audio/synth_signals.h"

namespace kovtan::audio_synth {
namespace {

using Make = std::function<Signal()>;

TEST(SynthInstruments, Lengths) {
  const std::pair<const char*, std::pair<Make, std::size_t>> cases[] = {
      {"kick", {[] { return synth_kick(); }, 13230}},
      {"hat", {[] { return synth_hat(); }, 1984}},
      {"open hat", {[] { return synth_hat({.open = true}); }, 6174}},
      {"open hat ignores duration", {[] { return synth_hat({.duration = 1.0, .open = true}); }, 6174}},
      {"snare", {[] { return synth_snare(); }, 7938}},
      {"snare 0.05", {[] { return synth_snare({.duration = 0.05}); }, 7938}},
      {"snare 1.0", {[] { return synth_snare({.duration = 1.0}); }, 7938}},
      {"snare 0", {[] { return synth_snare({.duration = 0}); }, 7938}},
      {"sub pulse", {[] { return synth_sub_pulse(); }, 15434}},
      {"pluck", {[] { return synth_pluck(220); }, 17639}},
      {"chime", {[] { return synth_chime(); }, 101429}},
      {"chime 0.05", {[] { return synth_chime({.duration = 0.05}); }, 2205}},
      {"whoosh", {[] { return synth_whoosh(); }, 22049}},
      {"impact", {[] { return synth_impact(); }, 26459}},
      {"impact 0.6", {[] { return synth_impact({.duration = 0.6}); }, 26459}},
      {"impact 2.0", {[] { return synth_impact({.duration = 2.0}); }, 26459}},
      {"impact 0.25", {[] { return synth_impact({.duration = 0.25}); }, 11025}},
      {"impact 0", {[] { return synth_impact({.duration = 0}); }, 11025}},
      {"riser", {[] { return synth_riser(); }, 119070}},
      {"short kick is its click", {[] { return synth_kick({.duration = 0.01}); }, 882}},
      {"negative kick", {[] { return synth_kick({.duration = -1}); }, 882}},
  };
  for (const auto& [name, c] : cases) EXPECT_EQ(c.first().size(), c.second) << name;
  EXPECT_EQ(synth_chime({.duration = 0.05}).back(), 0.0f);
}

TEST(SynthInstruments, NoiseInstrumentsDifferAndTheOthersRepeat) {
  const std::pair<Make, bool> cases[] = {
      {[] { return synth_kick(); }, false},         {[] { return synth_hat(); }, false},
      {[] { return synth_snare(); }, false},        {[] { return synth_whoosh(); }, false},
      {[] { return synth_impact(); }, false},       {[] { return synth_sub_pulse(); }, true},
      {[] { return synth_pluck(330); }, true},      {[] { return synth_chime(); }, true},
      {[] { return synth_riser(); }, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].first() == cases[i].first(), cases[i].second) << i;
  }
}

TEST(SynthInstruments, KickAndImpactBoundTheirPeak) {
  const std::pair<Make, float> loud[] = {
      {[] { return synth_kick({.vol = 3.0}); }, 0.98f},
      {[] { return synth_impact({.intensity = 3.0}); }, 0.98f},
  };
  for (const auto& [make, limit] : loud) EXPECT_FLOAT_EQ(peak_of(make()), limit);
  // Quiet ones come back as mixed: their peak follows the level.
  EXPECT_LT(peak_of(synth_kick({.vol = 0.1})), 0.2f);
  EXPECT_LT(peak_of(synth_impact({.intensity = 0.1})), 0.2f);
  // The snare is never scaled.
  EXPECT_GT(peak_of(synth_snare({.vol = 10.0})), 0.98f);
}

TEST(SynthInstruments, ChimeAndSubPulseFollowTheirRecipes) {
  const Signal chime = synth_chime();
  EXPECT_LT(peak_of(chime), 0.37f);
  // Only the lowest partial (2.2 s) rings in the last tenth of a second.
  EXPECT_EQ(chime[static_cast<std::size_t>(2.25 * 44100)], 0.0f);
  EXPECT_NE(chime[static_cast<std::size_t>(2.1 * 44100)], 0.0f);

  const Signal sub = synth_sub_pulse({.freq = 100, .duration = 0.35, .vol = 1.0});
  EXPECT_EQ(sub[0], 0.0f);  // phase 0 at sample 0
  // Peak of the envelope: 0.4 at the end of the 0.02 s rise.
  EXPECT_LT(peak_of(sub), 0.4f);
  EXPECT_GT(peak_of(sub), 0.3f);
}

// Energy of `s` between two frequencies.
double band_energy(const Signal& s, double low_hz, double high_hz) {
  const std::vector<double> x(s.begin(), s.end());
  const audio_dsp::Spectrum spectrum = audio_dsp::rfft(x);
  double e = 0;
  for (std::size_t k = 0; k < spectrum.size(); ++k) {
    const double hz = static_cast<double>(k) * 44100 / static_cast<double>(x.size());
    if (hz >= low_hz && hz <= high_hz) e += std::norm(spectrum[k]);
  }
  return e;
}

TEST(SynthInstruments, OnlyExactlyDownPicksTheLowerWhooshBand) {
  const std::pair<const char*, bool> cases[] = {{"down", true}, {"up", false}, {"Down", false}, {"", false}};
  for (const auto& [direction, lower] : cases) {
    const Signal w = synth_whoosh({.duration = 1.0, .direction = direction});
    EXPECT_EQ(w.size(), 44099u);  // 13230 samples of swell, 30869 of decay
    const double low = band_energy(w, 500, 800);
    const double high = band_energy(w, 2400, 3000);
    EXPECT_EQ(low > high, lower) << direction << " " << low << " " << high;
  }
}

TEST(SynthInstruments, DurationsMustBeSoundLengths) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<Make, std::string> cases[] = {
      {[] { return synth_kick({.duration = 61}); }, "61.0"},
      {[] { return synth_riser({.duration = 3600}); }, "3600.0"},
      {[] { return synth_chime({.duration = 1e9}); }, "1000000000.0"},
      {[] { return synth_hat({.duration = std::nan("")}); }, "nan"},
      {[inf] { return synth_whoosh({.duration = inf}); }, "inf"},
      {[inf] { return synth_pluck(220, {.duration = -inf}); }, "-inf"},
      {[] { return synth_chime({.duration = 0.03}); }, "0.03"},
      {[] { return synth_chime({.duration = 0}); }, "0.0"},
      {[] { return synth_chime({.duration = -1}); }, "-1.0"},
  };
  for (const auto& [make, value] : cases) {
    try {
      make();
      ADD_FAILURE() << "no error for " << value;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(value), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(synth_chime({.duration = 2204.0 / 44100 + 1e-9}).size(), 2204u);
}

}  // namespace
}  // namespace kovtan::audio_synth
