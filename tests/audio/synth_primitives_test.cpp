#include "audio/synth_primitives.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "audio/audio_dsp.h"

namespace kovtan::audio_synth {
namespace {

TEST(SynthPrimitives, DurationsBecomeTruncatedSampleCounts) {
  const std::pair<double, std::size_t> cases[] = {
      {0.35, 15434}, {2.3, 101429}, {0.045, 1984}, {1.0, 44100}, {0.02, 882},
      {0.0, 1},      {-2.0, 1},     {0.00001, 1},  {2.0 / 44100, 2},
  };
  for (const auto& [d, n] : cases) {
    EXPECT_EQ(_sample_count(d), n) << d;
    EXPECT_EQ(_t(d).size(), n) << d;
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(_t(bad), std::invalid_argument);
    EXPECT_THROW(_white_noise(bad), std::invalid_argument);
  }
}

TEST(SynthPrimitives, TimeBaseStepsSplitTheDurationEvenly) {
  const Curve t = _t(0.35);
  EXPECT_EQ(t[0], 0.0);
  EXPECT_EQ(t[1], 0.35 / 15434);
  EXPECT_GT(t[1], 1.0 / 44100);  // truncated count: each step slightly longer than a sample
  EXPECT_DOUBLE_EQ(t.back(), 0.35 * 15433 / 15434);
  EXPECT_DOUBLE_EQ(_t(1.0).back(), 44099.0 / 44100);
  for (double d : {0.0, -2.0, 0.00001}) EXPECT_EQ(_t(d), Curve{0.0}) << d;
}

TEST(SynthPrimitives, Ramps) {
  const Curve kick = _exp_ramp(150, 42, 0.3);
  ASSERT_EQ(kick.size(), 13230u);
  EXPECT_EQ(kick[0], 150.0);
  EXPECT_NEAR(kick.back(), 150 * std::pow(0.28, 13229.0 / 13230), 1e-9);
  EXPECT_GT(kick.back(), 42.0);

  const Curve decay = _exp_ramp(1.0, 0.0, 0.1);
  EXPECT_GT(decay.back(), 1e-6);
  EXPECT_LT(decay.back(), 1.2e-6);
  for (double v : _exp_ramp(0.0, 0.0, 0.01)) EXPECT_DOUBLE_EQ(v, 1e-6);
  EXPECT_EQ(_exp_ramp(0.5, 2.0, 0), Curve{0.5});
  EXPECT_EQ(_exp_ramp(-3, 2.0, 0), Curve{1e-6});

  const Curve rise = _lin_ramp(0.0001, 0.4, 0.02);
  ASSERT_EQ(rise.size(), 882u);
  EXPECT_EQ(rise[0], 0.0001);
  EXPECT_DOUBLE_EQ(rise.back(), 0.0001 + 0.3999 * 881 / 882);
  EXPECT_EQ(_lin_ramp(0.3, 0.9, 0), Curve{0.3});
  EXPECT_EQ(_lin_ramp(-0.5, 0.5, 0.01)[0], -0.5);
}

TEST(SynthPrimitives, WhiteNoiseIsFreshEveryCall) {
  const Signal a = _white_noise(0.02);
  const Signal b = _white_noise(0.02);
  ASSERT_EQ(a.size(), 882u);
  for (float v : a) {
    EXPECT_GE(v, -1.0f);
    EXPECT_LE(v, 1.0f);
  }
  EXPECT_NE(a, b);
  double mean = 0;
  const Signal long_burst = _white_noise(1.0);
  for (float v : long_burst) mean += v;
  EXPECT_NEAR(mean / long_burst.size(), 0.0, 0.02);
}

TEST(SynthPrimitives, FilterCutoffsAreClampedToTheDesignRange) {
  Signal x(600);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(0.37 * i) + 0.3 * std::cos(2.1 * i));
  auto expected = [&](const audio_dsp::Cutoff& c, const char* btype) {
    const std::vector<double> y = audio_dsp::butter_filter(x, c, btype);
    return Signal(y.begin(), y.end());
  };
  EXPECT_EQ(_lowpass(x, 30000), expected(0.999, "lowpass"));
  EXPECT_EQ(_highpass(x, 1), expected(0.0001, "highpass"));
  EXPECT_EQ(_lowpass(x, -50), expected(0.0001, "lowpass"));
  EXPECT_EQ(_lowpass(x, 1000), expected(1000 / 22050.0, "lowpass"));
  // Edges named high first make the same band.
  EXPECT_EQ(_bandpass(x, 2600, 1200), expected(std::vector<double>{1200 / 22050.0, 2600 / 22050.0}, "bandpass"));
  EXPECT_EQ(_butter_filter(x, std::vector<double>{300, 50000, 0}, "bandpass"),
            expected(std::vector<double>{300 / 22050.0, 0.999, 0.0001}, "bandpass"));
  EXPECT_THROW(_butter_filter(x, 300.0, "notch"), std::invalid_argument);
}

TEST(SynthPrimitives, Oscillators) {
  const Signal sine = _sine(Curve(300, 441.0), 99.0);
  ASSERT_EQ(sine.size(), 300u);
  EXPECT_FLOAT_EQ(sine[0], static_cast<float>(std::sin(2 * std::numbers::pi / 100)));
  for (std::size_t i = 0; i + 100 < sine.size(); ++i) EXPECT_NEAR(sine[i], sine[i + 100], 1e-5) << i;
  EXPECT_TRUE(_sine({}, 1.0).empty());

  const Signal saw = _sawtooth(441, 1.0);
  const Signal tri = _triangle(441, 1.0);
  ASSERT_EQ(saw.size(), 44100u);
  const std::tuple<std::size_t, float, float> samples[] = {
      {0, 0.0f, -1.0f}, {1, 0.02f, -0.96f}, {2, 0.04f, -0.92f}, {25, 0.5f, 0.0f}, {50, -1.0f, 1.0f}, {75, -0.5f, 0.0f},
  };
  for (const auto& [i, s, t] : samples) {
    EXPECT_NEAR(saw[i], s, 1e-5) << i;
    EXPECT_NEAR(tri[i], t, 1e-5) << i;
  }
}

TEST(SynthPrimitives, GainEnvelopeCutsToTheShorterInput) {
  EXPECT_EQ(_apply_gain_envelope(Signal(17640, 1.0f), Curve(17639, 0.5)).size(), 17639u);
  EXPECT_EQ(_apply_gain_envelope(Signal(10, 1.0f), Curve(12, 0.5)).size(), 10u);
  EXPECT_EQ(_apply_gain_envelope({0.5f, -2.0f, 3.0f}, {0.1, 0.25, 1.0 / 3}),
            (Signal{static_cast<float>(0.5 * 0.1), -0.5f, static_cast<float>(3.0 / 3)}));
}

}  // namespace
}  // namespace kovtan::audio_synth
