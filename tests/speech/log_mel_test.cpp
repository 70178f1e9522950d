#include "speech/log_mel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kovtan::speech {
namespace {

float weight(int filter, int bin) { return _mel_filterbank()[static_cast<size_t>(filter) * (N_FFT / 2 + 1) + bin]; }

TEST(MelScale, BreaksAtOneKilohertzAndRoundTrips) {
  struct Case {
    double hz, mel;
  };
  const Case cases[] = {{0.0, 0.0}, {200.0, 3.0}, {1000.0, 15.0}, {6400.0, 42.0}, {8000.0, 45.245640471924965}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hz);
    EXPECT_NEAR(_hz_to_mel(c.hz), c.mel, 1e-12);
    EXPECT_NEAR(_mel_to_hz(c.mel), c.hz, 1e-9);
  }
}

TEST(MelFilterbank, EdgesOfTheFirstAndLastFilters) {
  for (int m = 0; m < N_MELS; ++m) EXPECT_EQ(weight(m, 0), 0.0f) << "filter " << m;
  // Filter 0 rises from 0 Hz to about 37.2 Hz and falls to about 74.5 Hz: bins 1 and 2 only.
  for (int k = 0; k <= N_FFT / 2; ++k) {
    if (k == 1 || k == 2) continue;
    EXPECT_EQ(weight(0, k), 0.0f) << "bin " << k;
  }
  EXPECT_NEAR(weight(0, 1), 0.022535, 1e-6);
  EXPECT_NEAR(weight(0, 2), 0.008638, 1e-6);
  // Filter 79 covers bins 238 to 255 and reaches 0 at 8000 Hz.
  for (int k = 0; k <= N_FFT / 2; ++k) {
    EXPECT_EQ(weight(79, k) > 0.0f, k >= 238 && k <= 255) << "bin " << k;
  }
}

TEST(AnalysisWindow, HannOverTheMiddleFourHundredSamples) {
  const std::vector<float>& w = _window();
  ASSERT_EQ(w.size(), 512u);
  for (int i : {0, 55, 56, 455, 456, 511}) EXPECT_EQ(w[i], 0.0f) << i;
  EXPECT_GT(w[57], 0.0f);
  EXPECT_GT(w[454], 0.0f);
  EXPECT_EQ(w[255], w[256]);  // the peak lies between them
  EXPECT_NEAR(w[255], 0.5 - 0.5 * std::cos(2.0 * M_PI * 199 / 399), 1e-7);
}

// Deterministic samples with a spread of values, so every band has a real deviation.
std::vector<float> noise(size_t n) {
  std::vector<float> x(n);
  uint32_t s = 12345;
  for (float& v : x) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<int32_t>(s >> 8) % 20000) / 32768.0f;
  }
  return x;
}

TEST(LogMel, ShapeValidFramesAndClearedTail) {
  struct Case {
    size_t samples;
    int cols;
    int valid;
  };
  const Case cases[] = {{0, 1, 1}, {1, 1, 1}, {159, 1, 1}, {160, 2, 1}, {320, 3, 2}, {16000, 101, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const std::vector<float> audio = noise(c.samples);
    const FeatureMatrix f = log_mel(audio);
    ASSERT_EQ(f.rows, 80);
    ASSERT_EQ(f.cols, c.cols);
    EXPECT_EQ(valid_frames(c.samples), c.valid);
    for (int m = 0; m < 80; ++m) {
      for (int t = c.valid; t < c.cols; ++t) EXPECT_EQ(f.at(m, t), 0.0f);
      if (c.valid == 1) {
        EXPECT_EQ(f.at(m, 0), 0.0f);  // one frame against itself, deviation 1
      } else if (c.valid == 2) {
        // Two values around their mean over their sample deviation: ±1/√2, a little less where the 1e-5
        // guard is not small beside the deviation.
        EXPECT_LE(std::abs(f.at(m, 0)), std::sqrt(0.5) + 1e-6) << m;
        EXPECT_GT(std::abs(f.at(m, 0)), 0.6) << m;
        EXPECT_NEAR(f.at(m, 0), -f.at(m, 1), 1e-6) << m;
      }
    }
  }
}

TEST(LogMel, EveryBandIsNormalisedOverTheValidFrames) {
  const FeatureMatrix f = log_mel(noise(8000));
  const int valid = 50;
  for (int m = 0; m < 80; ++m) {
    double mean = 0.0, ss = 0.0;
    for (int t = 0; t < valid; ++t) mean += f.at(m, t);
    mean /= valid;
    for (int t = 0; t < valid; ++t) ss += (f.at(m, t) - mean) * (f.at(m, t) - mean);
    EXPECT_NEAR(mean, 0.0, 1e-5) << m;
    EXPECT_NEAR(std::sqrt(ss / (valid - 1)), 1.0, 1e-3) << m;
  }
}

}  // namespace
}  // namespace kovtan::speech
