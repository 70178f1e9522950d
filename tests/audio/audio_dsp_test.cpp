#include "audio/audio_dsp.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <stdexcept>

#include "audio/real_fft.h"
#include "audio/random_signal.h"

namespace kovtan::audio_dsp {
namespace {

using testing::random_signal;

using Complex = std::complex<double>;

double sum(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

TEST(AudioDsp, OrderTwoDesignsAndTheirImpulseResponses) {
  struct Case {
    const char* btype;
    Cutoff cutoff;
    std::size_t length;
    std::vector<double> head;  // first samples, empty when not checked
    double k;
    double total;  // sum of the response: the gain at 0 Hz
  };
  const double k_half = 1.0 - 1.0 / std::numbers::sqrt2;
  const Case cases[] = {
      {"lowpass", 0.5, 35, {0.29289, 0.58579, 0.24264, -0.10051}, k_half, 1.0},
      {"highpass", 0.5, 35, {0.29289, -0.58579, 0.24264, 0.10051}, k_half, 0.0},
      {"bandpass", std::vector<double>{0.2, 0.4}, 168, {}, 0.067455, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.btype);
    const Zpk d = _butter_zpk(2, c.cutoff, c.btype);
    EXPECT_NEAR(d.k, c.k, 1e-6);
    const std::vector<double> h = _impulse_response(d.z, d.p, d.k, 100000);
    ASSERT_EQ(h.size(), c.length);
    for (std::size_t i = 0; i < c.head.size(); ++i) EXPECT_NEAR(h[i], c.head[i], 1e-5) << i;
    EXPECT_NEAR(h[0], d.k, 1e-12);  // the first sample is k
    EXPECT_NEAR(sum(h), c.total, 1e-9);
  }
}

TEST(AudioDsp, DesignRootsFollowTheBandType) {
  const Zpk low = _butter_zpk(2, 0.5, "lowpass");
  ASSERT_EQ(low.p.size(), 2u);
  EXPECT_NEAR(std::abs(low.p[0] - Complex(0, 0.41421356)), 0, 1e-6);
  EXPECT_NEAR(std::abs(low.p[1] - Complex(0, -0.41421356)), 0, 1e-6);
  EXPECT_EQ(low.z, (std::vector<Complex>{-1.0, -1.0}));

  const Zpk high = _butter_zpk(2, 0.5, "highpass");
  ASSERT_EQ(high.z.size(), 2u);
  for (const Complex& z : high.z) EXPECT_NEAR(std::abs(z - 1.0), 0, 1e-12);

  const Zpk band = _butter_zpk(2, std::vector<double>{0.2, 0.4}, "bandpass");
  EXPECT_EQ(band.p.size(), 4u);
  ASSERT_EQ(band.z.size(), 4u);
  const Complex expected[] = {1.0, 1.0, -1.0, -1.0};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(std::abs(band.z[i] - expected[i]), 0, 1e-12) << i;
  for (const Complex& p : band.p) EXPECT_LT(std::abs(p), 1.0);
}

TEST(AudioDsp, SlowPolesAreBoundedByTheSignalLength) {
  const Zpk d = _butter_zpk(2, 0.0001, "lowpass");
  EXPECT_EQ(_impulse_response(d.z, d.p, d.k, 10000000).size(), 134750u);
  EXPECT_EQ(_impulse_response(d.z, d.p, d.k, 500).size(), 500u);
  // A pole outside the unit circle: the response runs the whole length it is given.
  const Zpk unstable = _butter_zpk(2, 1.5, "lowpass");
  EXPECT_EQ(_impulse_response(unstable.z, unstable.p, unstable.k, 777).size(), 777u);
}

TEST(AudioDsp, FilteringEqualsDirectConvolutionWithTheResponse) {
  struct Case {
    const char* btype;
    Cutoff cutoff;
    std::size_t n;
  };
  const Case cases[] = {
      {"lowpass", 0.1, 5000},
      {"highpass", 0.3, 4321},
      {"bandpass", std::vector<double>{0.05, 0.2}, 3001},
      {"lowpass", 0.002, 2000},  // response longer than the signal: cut to it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.btype);
    const std::vector<double> x = random_signal(c.n, 7);
    const Zpk d = _butter_zpk(2, c.cutoff, c.btype);
    const std::vector<double> h = _impulse_response(d.z, d.p, d.k, static_cast<long long>(c.n));
    const std::vector<double> y = butter_filter(x, c.cutoff, c.btype);
    ASSERT_EQ(y.size(), c.n);
    double worst = 0;
    for (std::size_t t = 0; t < c.n; ++t) {
      double direct = 0;
      for (std::size_t m = 0; m <= t && m < h.size(); ++m) direct += h[m] * x[t - m];
      worst = std::max(worst, std::abs(direct - y[t]));
    }
    EXPECT_LT(worst, 1e-9);
  }
}

TEST(AudioDsp, FilterEdgesAndErrors) {
  for (const char* btype : {"lowpass", "highpass", "bandpass", "notch"}) {
    EXPECT_TRUE(butter_filter(std::vector<double>{}, 0.5, btype).empty()) << btype;
  }
  const Zpk d = _butter_zpk(2, 0.3, "lowpass");
  const std::vector<double> one = butter_filter(std::vector<float>{2.5f}, 0.3, "lowpass");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NEAR(one[0], 2.5 * d.k, 1e-12);

  try {
    butter_filter(std::vector<double>{1, 2, 3}, 0.3, "notch");
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unsupported btype 'notch'");
  }
  const std::vector<double> x{1, 2, 3};
  EXPECT_THROW(butter_filter(x, std::vector<double>{0.1, 0.2}, "lowpass"), std::invalid_argument);
  EXPECT_THROW(butter_filter(x, std::vector<double>{0.1, 0.2}, "highpass"), std::invalid_argument);
  EXPECT_THROW(butter_filter(x, 0.3, "bandpass"), std::invalid_argument);
  EXPECT_THROW(butter_filter(x, std::vector<double>{0.3}, "bandpass"), std::invalid_argument);
  EXPECT_THROW(butter_filter(x, 0.3, "lowpass", 0), std::invalid_argument);
}

TEST(AudioDsp, CutoffsOutsideTheBandAreRefused) {
  struct Case {
    const char* btype;
    Cutoff cutoff;
    const char* message;
  };
  const Case cases[] = {
      {"lowpass", 0.0, "a lowpass cut-off must lie between 0 and 1 of Nyquist, got 0.000000"},
      {"lowpass", -0.2, "a lowpass cut-off must lie between 0 and 1 of Nyquist, got -0.200000"},
      {"highpass", 1.0, "a highpass cut-off must lie between 0 and 1 of Nyquist, got 1.000000"},
      {"highpass", 1.5, "a highpass cut-off must lie between 0 and 1 of Nyquist, got 1.500000"},
      {"lowpass", std::nan(""), "a lowpass cut-off must lie between 0 and 1 of Nyquist, got nan"},
      {"bandpass", std::vector<double>{0.0, 0.3}, "a bandpass cut-off must lie between 0 and 1 of Nyquist, got 0.000000"},
      {"bandpass", std::vector<double>{0.2, 1.2}, "a bandpass cut-off must lie between 0 and 1 of Nyquist, got 1.200000"},
      {"bandpass", std::vector<double>{0.4, 0.2}, "a bandpass needs its low edge below its high edge, got 0.400000 and 0.200000"},
      {"bandpass", std::vector<double>{0.3, 0.3}, "a bandpass needs its low edge below its high edge, got 0.300000 and 0.300000"},
  };
  for (const Case& c : cases) {
    try {
      butter_filter(std::vector<double>{1, 2, 3}, c.cutoff, c.btype);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(AudioDsp, HalfNyquistDesignsOfEveryOrderMatchScipy) {
  // 20·log10|H| of scipy.signal.butter(order, 0.5, btype) at these fractions of Nyquist (freqz).
  const std::array<double, 6> at = {0.05, 0.25, 0.45, 0.6, 0.75, 0.9};
  struct Case {
    const char* btype;
    int order;
    std::array<double, 6> db;
  };
  const Case cases[] = {
      {"lowpass", 1, {-0.026817, -0.687693, -2.379090, -4.615626, -8.343207, -16.113351}},
      {"lowpass", 2, {-0.000167, -0.125999, -1.852879, -6.617043, -15.437026, -32.014232}},
      {"lowpass", 3, {-0.000001, -0.021879, -1.424347, -8.920291, -22.988421, -48.017318}},
      {"lowpass", 4, {-0.000000, -0.003762, -1.082718, -11.423856, -30.625817, -64.023001}},
      {"lowpass", 5, {-0.000000, -0.000646, -0.815391, -14.048335, -38.278214, -80.028749}},
      {"lowpass", 6, {-0.000000, -0.000111, -0.609456, -16.741628, -45.933193, -96.034498}},
      {"lowpass", 7, {0.000000, -0.000019, -0.452826, -19.472768, -53.588615, -112.040248}},
      {"highpass", 1, {-22.107134, -8.343207, -3.749112, -1.840847, -0.687693, -0.107601}},
      {"highpass", 2, {-44.160801, -15.437026, -4.592923, -1.067484, -0.125999, -0.002732}},
      {"highpass", 3, {-66.240952, -22.988421, -5.534413, -0.595953, -0.021879, -0.000069}},
      {"highpass", 4, {-88.321268, -30.625817, -6.562806, -0.324739, -0.003762, -0.000002}},
      {"highpass", 5, {-110.401585, -38.278214, -7.665501, -0.174439, -0.000646, -0.000000}},
      {"highpass", 6, {-132.481902, -45.933193, -8.829587, -0.092952, -0.000111, -0.000000}},
      {"highpass", 7, {-154.562219, -53.588615, -10.042979, -0.049314, -0.000019, -0.000000}},
  };
  std::vector<double> impulse(4096, 0.0);
  impulse[0] = 1.0;
  for (const Case& c : cases) {
    const std::vector<double> h = butter_filter(impulse, 0.5, c.btype, c.order);
    for (std::size_t f = 0; f < at.size(); ++f) {
      std::complex<double> response = 0.0;
      for (std::size_t m = 0; m < h.size(); ++m) response += h[m] * std::polar(1.0, -std::numbers::pi * at[f] * m);
      EXPECT_NEAR(20 * std::log10(std::abs(response)), c.db[f], 0.01) << c.btype << " order " << c.order << " at " << at[f];
    }
  }
}

TEST(AudioDsp, TransformLengthsAreFiveSmooth) {
  const std::pair<long long, long long> cases[] = {
      {-5, 1}, {0, 1}, {1, 1}, {2, 2}, {7, 8}, {11, 12}, {13, 15}, {97, 100}, {101, 108}, {1025, 1080}, {44101, 45000},
  };
  for (const auto& [n, size] : cases) EXPECT_EQ(_fft_size(n), size) << n;
}

TEST(AudioDsp, ResampleWorkedExamples) {
  const std::vector<double> x{1, 2, 3, 4};
  struct Case {
    long long num;
    std::vector<double> y;
  };
  const Case cases[] = {
      {2, {1.5, 3.5}},
      {8, {1.0, 1.0857864, 2.0, 2.5, 3.0, 3.9142136, 4.0, 2.5}},
      {4, {1, 2, 3, 4}},
      {1, {2.5}},
  };
  for (const Case& c : cases) {
    const std::vector<double> y = resample(x, c.num);
    ASSERT_EQ(y.size(), c.y.size()) << c.num;
    for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], c.y[i], 1e-6) << c.num << " @" << i;
  }
  const std::vector<double> constant(7, 0.25);
  for (long long num : {1, 2, 3, 7, 10, 13, 64}) {
    for (double v : resample(constant, num)) EXPECT_NEAR(v, 0.25, 1e-12) << num;
  }
}

TEST(AudioDsp, ResampleKeepsSinglePrecisionAndWidensIntegers) {
  const std::vector<float> f{1, 2, 3, 4};
  const std::vector<float> fy = resample(f, 2);
  EXPECT_NEAR(fy[0], 1.5f, 1e-6);
  const std::vector<std::int16_t> i16{1, 2, 3, 4};
  const std::vector<double> iy = resample(i16, 8);
  EXPECT_NEAR(iy[1], 1.0857864, 1e-6);
  EXPECT_THROW(resample(std::vector<double>{}, 4), std::invalid_argument);
  EXPECT_THROW(resample(f, 0), std::invalid_argument);
}

// The resampled signal from its definition: the cut spectrum summed back sample by sample.
std::vector<double> direct_resample(const std::vector<double>& x, long long num) {
  const long long nx = static_cast<long long>(x.size());
  const long long n = std::min(num, nx);
  std::vector<Complex> bins(num / 2 + 1);
  for (long long k = 0; k < n / 2 + 1; ++k) {
    Complex acc = 0;
    for (long long j = 0; j < nx; ++j) {
      acc += x[j] * std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>((j * k) % nx) / nx);
    }
    bins[k] = acc;
  }
  if (n % 2 == 0) bins[n / 2] *= (num < nx ? 2.0 : nx < num ? 0.5 : 1.0);
  std::vector<double> y(num);
  for (long long t = 0; t < num; ++t) {
    double acc = bins[0].real();
    for (long long k = 1; k <= num / 2; ++k) {
      const Complex w = std::polar(1.0, 2.0 * std::numbers::pi * static_cast<double>((k * t) % num) / num);
      acc += (2 * k == num ? 1.0 : 2.0) * (2 * k == num ? Complex(bins[k].real()) * w : bins[k] * w).real();
    }
    y[t] = acc / num * (static_cast<double>(num) / nx);
  }
  return y;
}

TEST(AudioDsp, PrimeLengthsMatchTheDirectTransform) {
  const std::pair<long long, long long> cases[] = {{1009, 1000}, {1000, 1009}, {997, 1013}};
  for (const auto& [nx, num] : cases) {
    const std::vector<double> x = random_signal(static_cast<std::size_t>(nx), 11);
    const std::vector<double> fast = resample(x, num);
    const std::vector<double> slow = direct_resample(x, num);
    double worst = 0;
    for (long long i = 0; i < num; ++i) worst = std::max(worst, std::abs(fast[i] - slow[i]));
    EXPECT_LT(worst, 1e-9) << nx << " -> " << num;
  }
  // The complex transform itself on a prime length, forward and back.
  const std::vector<double> x = random_signal(1009, 3);
  const Spectrum full(x.begin(), x.end());
  const Spectrum back = complex_dft(complex_dft(full, false), true);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(back[i].real() / 1009.0, x[i], 1e-12);
}

}  // namespace
}  // namespace kovtan::audio_dsp
