// The FFTW transforms against the cv::dft ones they replaced (5-smooth lengths directly, every other length
// through Bluestein's chirp-z form), kept here as the reference: the transforms themselves and the
// filtering and resampling built on them must agree to 1e-9 on lengths of every kind, factors of 7 and
// large primes included.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_dsp.h"
#include "audio/real_fft.h"
#include "audio/random_signal.h"

namespace kovtan::audio_dsp {
namespace {

using testing::random_signal;

namespace ref {

bool is_5_smooth(std::size_t n) {
  if (n == 0) return false;
  for (std::size_t p : {2, 3, 5}) {
    while (n % p == 0) n /= p;
  }
  return n == 1;
}

Spectrum smooth_dft(const Spectrum& x, bool inverse) {
  cv::Mat in(1, static_cast<int>(x.size()), CV_64FC2, const_cast<std::complex<double>*>(x.data()));
  cv::Mat out;
  cv::dft(in, out, inverse ? cv::DFT_INVERSE : 0);
  const auto* row = out.ptr<std::complex<double>>(0);
  return Spectrum(row, row + x.size());
}

Spectrum bluestein_dft(const Spectrum& x, bool inverse) {
  const std::size_t n = x.size();
  std::size_t m = 2 * n - 1;
  while (!is_5_smooth(m)) ++m;
  const double sign = inverse ? -1.0 : 1.0;
  Spectrum chirp(n);
  for (std::size_t j = 0; j < n; ++j) {
    const unsigned long long jj = (static_cast<unsigned long long>(j) * j) % (2ULL * n);
    const double angle = sign * std::numbers::pi * static_cast<double>(jj) / static_cast<double>(n);
    chirp[j] = {std::cos(angle), std::sin(angle)};
  }
  Spectrum a(m), b(m);
  for (std::size_t j = 0; j < n; ++j) a[j] = x[j] * std::conj(chirp[j]);
  b[0] = chirp[0];
  for (std::size_t j = 1; j < n; ++j) b[j] = b[m - j] = chirp[j];
  Spectrum fa = smooth_dft(a, false);
  const Spectrum fb = smooth_dft(b, false);
  for (std::size_t k = 0; k < m; ++k) fa[k] *= fb[k];
  const Spectrum conv = smooth_dft(fa, true);
  Spectrum y(n);
  for (std::size_t k = 0; k < n; ++k) y[k] = conv[k] / static_cast<double>(m) * std::conj(chirp[k]);
  return y;
}

Spectrum complex_dft(const Spectrum& x, bool inverse) {
  return is_5_smooth(x.size()) ? smooth_dft(x, inverse) : bluestein_dft(x, inverse);
}

Spectrum rfft(const std::vector<double>& x) {
  Spectrum bins = complex_dft(Spectrum(x.begin(), x.end()), false);
  bins.resize(x.size() / 2 + 1);
  return bins;
}

std::vector<double> irfft(const Spectrum& bins, std::size_t n) {
  auto bin = [&](std::size_t k) { return k < bins.size() ? bins[k] : std::complex<double>(); };
  Spectrum full(n);
  full[0] = bin(0).real();
  for (std::size_t k = 1; k <= n / 2; ++k) {
    if (2 * k == n) {
      full[k] = bin(k).real();
    } else {
      full[k] = bin(k);
      full[n - k] = std::conj(bin(k));
    }
  }
  const Spectrum y = complex_dft(full, true);
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = y[i].real() / static_cast<double>(n);
  return out;
}

std::vector<double> resample(const std::vector<double>& x, long long num) {
  const long long nx = static_cast<long long>(x.size());
  const Spectrum spectrum = rfft(x);
  Spectrum out(static_cast<std::size_t>(num / 2 + 1));
  const long long n = std::min(num, nx);
  std::copy(spectrum.begin(), spectrum.begin() + n / 2 + 1, out.begin());
  if (n % 2 == 0) out[n / 2] *= num < nx ? 2.0 : nx < num ? 0.5 : 1.0;
  std::vector<double> y = irfft(out, static_cast<std::size_t>(num));
  for (double& v : y) v *= static_cast<double>(num) / static_cast<double>(nx);
  return y;
}

std::vector<double> butter_filter(const std::vector<double>& x, const Cutoff& wn, const std::string& btype) {
  const Zpk d = _butter_zpk(2, wn, btype);
  const std::vector<double> h = _impulse_response(d.z, d.p, d.k, static_cast<long long>(x.size()));
  const std::size_t size = static_cast<std::size_t>(_fft_size(static_cast<long long>(x.size() + h.size() - 1)));
  std::vector<double> padded(size, 0.0);
  std::copy(x.begin(), x.end(), padded.begin());
  Spectrum fx = rfft(padded);
  std::fill(padded.begin(), padded.end(), 0.0);
  std::copy(h.begin(), h.end(), padded.begin());
  const Spectrum fh = rfft(padded);
  for (std::size_t i = 0; i < fx.size(); ++i) fx[i] *= fh[i];
  std::vector<double> y = irfft(fx, size);
  y.resize(x.size());
  return y;
}

}  // namespace ref

template <class V>
double worst_difference(const V& a, const V& b) {
  EXPECT_EQ(a.size(), b.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// An unscaled transform's values grow with its length: its error is measured against its largest value
// (the chirp-z reference itself is good to about 2e-11 of it on the prime lengths).
double relative_difference(const Spectrum& a, const Spectrum& ref) {
  double top = 0.0;
  for (const auto& v : ref) top = std::max(top, std::abs(v));
  return worst_difference(a, ref) / std::max(top, 1.0);
}

// 5-smooth, odd and even, factors of 7 (44100 = 2²·3²·5²·7²), primes, and the shortest lengths.
const std::size_t kLengths[] = {1, 2, 3, 4, 7, 14, 97, 210, 441, 1000, 1001, 4096, 4410, 8191, 44100, 48000, 48017};

TEST(FftBackend, TransformsMatchTheReferenceOnEveryKindOfLength) {
  for (const std::size_t n : kLengths) {
    const std::vector<double> x = random_signal(n, static_cast<unsigned>(n));
    const Spectrum bins = rfft(x);
    ASSERT_EQ(bins.size(), n / 2 + 1) << n;
    EXPECT_LT(relative_difference(bins, ref::rfft(x)), 1e-10) << "rfft " << n;
    // A spectrum that is not quite Hermitian: the imaginary parts of bin 0 and of an even length's middle bin
    // are ignored, and missing bins read as 0.
    Spectrum odd = ref::rfft(random_signal(n, 7));
    odd[0] += std::complex<double>(0.0, 3.0);
    if (n % 2 == 0) odd[n / 2] += std::complex<double>(0.0, -2.0);
    EXPECT_LT(worst_difference(irfft(odd, n), ref::irfft(odd, n)), 1e-9) << "irfft " << n;
    const Spectrum few(odd.begin(), odd.begin() + static_cast<long>(std::max<std::size_t>(1, odd.size() / 3)));
    EXPECT_LT(worst_difference(irfft(few, n), ref::irfft(few, n)), 1e-9) << "irfft of a few bins " << n;
    Spectrum z(n);
    for (std::size_t i = 0; i < n; ++i) z[i] = {x[i], x[n - 1 - i]};
    for (const bool inverse : {false, true}) {
      EXPECT_LT(relative_difference(complex_dft(z, inverse), ref::complex_dft(z, inverse)), 1e-10)
          << "complex " << n << (inverse ? " inverse" : " forward");
    }
  }
  EXPECT_TRUE(complex_dft({}, false).empty());
  EXPECT_THROW(rfft({}), std::invalid_argument);
  EXPECT_THROW(irfft({1.0}, 0), std::invalid_argument);
}

TEST(FftBackend, ResamplingAndFilteringMatchTheReference) {
  const std::pair<long long, long long> resamples[] = {
      {48000, 44100}, {44100, 48000}, {4410, 4800}, {22050, 44100}, {48017, 44100}, {1001, 1000}, {7, 49}, {49, 7},
      {97, 1}, {1, 5}, {4096, 4095}};
  for (const auto& [nx, num] : resamples) {
    const std::vector<double> x = random_signal(static_cast<std::size_t>(nx), static_cast<unsigned>(nx + num));
    EXPECT_LT(worst_difference(resample(x, num), ref::resample(x, num)), 1e-9) << nx << " -> " << num;
  }
  struct Filter {
    std::size_t n;
    Cutoff wn;
    std::string btype;
  };
  const Filter filters[] = {
      {44100, 0.02, "lowpass"}, {44100, 0.3, "highpass"}, {44100, std::vector<double>{625 / 22050.0, 1875 / 22050.0}, "bandpass"},
      {4410, 0.001, "lowpass"}, {1001, std::vector<double>{0.1, 0.4}, "bandpass"}, {1, 0.5, "lowpass"}};
  for (const Filter& f : filters) {
    const std::vector<double> x = random_signal(f.n, 5);
    EXPECT_LT(worst_difference(butter_filter(x, f.wn, f.btype), ref::butter_filter(x, f.wn, f.btype)), 1e-9)
        << f.btype << " over " << f.n;
  }
}

// Plans are made on first use of a length and shared: threads that meet new lengths at the same time each
// get the right transform.
TEST(FftBackend, ThreadsPlanningAtOnceGetTheSameResults) {
  const std::vector<double> x = random_signal(3000, 9);
  std::vector<long long> lengths;
  for (long long num = 2901; num < 2965; ++num) lengths.push_back(num);
  std::vector<std::vector<double>> expected;
  for (const long long num : lengths) expected.push_back(ref::resample(x, num));
  std::vector<double> worst(4, 0.0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < worst.size(); ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < lengths.size(); ++i) {
        const std::size_t k = (i + t * 16) % lengths.size();  // each thread starts elsewhere in the list
        const std::vector<double> y = resample(x, lengths[k]);
        for (std::size_t j = 0; j < y.size(); ++j) worst[t] = std::max(worst[t], std::abs(y[j] - expected[k][j]));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const double w : worst) EXPECT_LT(w, 1e-9);
}

}  // namespace
}  // namespace kovtan::audio_dsp
