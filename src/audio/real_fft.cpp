#include "audio/real_fft.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace kovtan::audio_dsp {
namespace {

// The smallest 5-smooth number >= n.
std::size_t smooth_at_least(std::size_t n) {
  std::size_t m = n < 1 ? 1 : n;
  while (!is_5_smooth(m)) ++m;
  return m;
}

// cv::dft over a two-channel double row; only called with 5-smooth lengths.
Spectrum smooth_dft(const Spectrum& x, bool inverse) {
  if (x.empty()) return {};
  cv::Mat in(1, static_cast<int>(x.size()), CV_64FC2, const_cast<std::complex<double>*>(x.data()));
  cv::Mat out;
  cv::dft(in, out, inverse ? cv::DFT_INVERSE : 0);
  Spectrum y(x.size());
  const auto* row = out.ptr<std::complex<double>>(0);
  std::copy(row, row + x.size(), y.begin());
  return y;
}

// Bluestein: X[k] = conj(w_k) · Σ (x_j · conj(w_j)) · w_(k-j), w_j = exp(iπ j² / n) (the sign flips for the
// inverse), as a circular convolution of a 5-smooth length >= 2n - 1. j² is reduced mod 2n in integers so
// the chirp keeps its precision for long inputs.
Spectrum bluestein_dft(const Spectrum& x, bool inverse) {
  const std::size_t n = x.size();
  const std::size_t m = smooth_at_least(2 * n - 1);
  const double sign = inverse ? -1.0 : 1.0;
  Spectrum chirp(n);
  const unsigned long long two_n = 2ULL * n;
  for (std::size_t j = 0; j < n; ++j) {
    const unsigned long long jj = (static_cast<unsigned long long>(j) * j) % two_n;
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
  const double scale = 1.0 / static_cast<double>(m);
  for (std::size_t k = 0; k < n; ++k) y[k] = conv[k] * scale * std::conj(chirp[k]);
  return y;
}

}  // namespace

bool is_5_smooth(std::size_t n) {
  if (n == 0) return false;
  for (std::size_t p : {2, 3, 5}) {
    while (n % p == 0) n /= p;
  }
  return n == 1;
}

Spectrum complex_dft(const Spectrum& x, bool inverse) {
  if (x.empty()) return {};
  return is_5_smooth(x.size()) ? smooth_dft(x, inverse) : bluestein_dft(x, inverse);
}

Spectrum rfft(const std::vector<double>& x) {
  if (x.empty()) throw std::invalid_argument("a transform needs at least one sample");
  Spectrum full(x.begin(), x.end());
  Spectrum bins = complex_dft(full, false);
  bins.resize(x.size() / 2 + 1);
  return bins;
}

std::vector<double> irfft(const Spectrum& bins, std::size_t n) {
  if (n < 1) throw std::invalid_argument("a transform needs at least one sample");
  auto bin = [&](std::size_t k) { return k < bins.size() ? bins[k] : std::complex<double>(); };
  // The Hermitian spectrum of a real signal: bin 0 and an even length's middle bin are real.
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
  const double scale = 1.0 / static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = y[i].real() * scale;
  return out;
}

}  // namespace kovtan::audio_dsp
