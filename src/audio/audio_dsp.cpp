#include "audio/audio_dsp.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "audio/real_fft.h"

namespace kovtan::audio_dsp {
namespace {

using Complex = std::complex<double>;
using Roots = std::vector<Complex>;

// Every cutoff value pre-warped for fs = 2: 2·fs·tan(π·w / fs).
std::vector<double> prewarped(const Cutoff& wn) {
  constexpr double fs = 2.0;
  auto warp = [](double w) { return 2.0 * fs * std::tan(std::numbers::pi * w / fs); };
  std::vector<double> out;
  if (const double* one = std::get_if<double>(&wn)) {
    out.push_back(warp(*one));
  } else {
    for (double w : std::get<std::vector<double>>(wn)) out.push_back(warp(w));
  }
  return out;
}

double single_value(const Cutoff& wn, const std::vector<double>& warped, const std::string& btype) {
  if (!std::holds_alternative<double>(wn)) {
    throw std::invalid_argument("a " + btype + " design needs one cutoff, not a sequence");
  }
  return warped.front();
}

}  // namespace

Zpk _butter_zpk(int order, const Cutoff& wn, const std::string& btype) {
  Zpk d;
  for (int m = -order + 1; m <= order - 1; m += 2) {
    d.p.push_back(-std::exp(Complex(0.0, std::numbers::pi * m / (2.0 * order))));
  }
  const std::vector<double> warped = prewarped(wn);
  const int degree = static_cast<int>(d.p.size() - d.z.size());

  if (btype == "lowpass") {
    const double wo = single_value(wn, warped, btype);
    for (Complex& v : d.z) v *= wo;
    for (Complex& v : d.p) v *= wo;
    d.k *= std::pow(wo, degree);
  } else if (btype == "highpass") {
    const double wo = single_value(wn, warped, btype);
    Complex num = 1.0, den = 1.0;
    for (const Complex& v : d.z) num *= -v;
    for (const Complex& v : d.p) den *= -v;
    d.k *= (num / den).real();
    for (Complex& v : d.z) v = wo / v;
    for (Complex& v : d.p) v = wo / v;
    d.z.insert(d.z.end(), degree, Complex(0.0));
  } else if (btype == "bandpass") {
    if (!std::holds_alternative<std::vector<double>>(wn) || warped.size() < 2) {
      throw std::invalid_argument("a bandpass design needs a pair of cutoffs");
    }
    const double wo = std::sqrt(warped[0] * warped[1]);
    const double bw = warped[1] - warped[0];
    auto split = [&](const Roots& values) {
      Roots sums, diffs;
      for (Complex q : values) {
        q *= bw / 2.0;
        const Complex root = std::sqrt(q * q - wo * wo);
        sums.push_back(q + root);
        diffs.push_back(q - root);
      }
      sums.insert(sums.end(), diffs.begin(), diffs.end());
      return sums;
    };
    d.p = split(d.p);
    d.z = split(d.z);
    d.z.insert(d.z.end(), degree, Complex(0.0));
    d.k *= std::pow(bw, degree);
  } else {
    throw std::invalid_argument("unsupported btype '" + btype + "'");
  }

  // Bilinear transform at fs2 = 2·fs.
  constexpr double fs2 = 4.0;
  const int bilinear_degree = static_cast<int>(d.p.size()) - static_cast<int>(d.z.size());
  Complex num = 1.0, den = 1.0;
  for (const Complex& v : d.z) num *= fs2 - v;
  for (const Complex& v : d.p) den *= fs2 - v;
  d.k *= (num / den).real();
  for (Complex& v : d.z) v = (fs2 + v) / (fs2 - v);
  for (Complex& v : d.p) v = (fs2 + v) / (fs2 - v);
  if (bilinear_degree > 0) d.z.insert(d.z.end(), bilinear_degree, Complex(-1.0));
  return d;
}

namespace {

// The coefficients of Π(1 - r·w) in powers of w.
std::vector<Complex> expanded(const Roots& roots) {
  std::vector<Complex> c = {1.0};
  for (const Complex& r : roots) {
    c.push_back(0.0);
    for (std::size_t i = c.size() - 1; i > 0; --i) c[i] -= r * c[i - 1];
  }
  return c;
}

// Below this modulus a pole counts as 0: the bilinear map of tan(π/4), one rounding away from 1, leaves it
// about 1e-16 away, where partial fractions lose every digit.
constexpr double kZeroPole = 1e-9;

bool at_origin(const Complex& v) { return std::abs(v) < kZeroPole; }

// The impulse response of a design with poles at 0 (a cut-off at exactly half of Nyquist puts the real
// pole of an odd order there): such a factor (1 - 0·w) is 1, so partial fractions over the others would
// divide by it. The response is run out of the difference equation instead, for at least as many samples
// as the numerator has terms.
std::vector<double> impulse_response_by_recursion(const Roots& z, const Roots& p, double k, long long n) {
  Roots live;
  for (const Complex& v : p) {
    if (!at_origin(v)) live.push_back(v);
  }
  double radius = 0.0;
  for (const Complex& v : live) radius = std::max(radius, std::abs(v));
  const long long terms = static_cast<long long>(z.size()) + 1;
  if (radius < 1.0) {
    const double steps = radius == 0.0 ? 0.0 : std::ceil(std::log(TAIL) / std::log(radius));
    const double wanted = std::max(steps + 1.0, static_cast<double>(terms));
    if (wanted < static_cast<double>(n)) n = static_cast<long long>(wanted);
  }
  const std::vector<Complex> b = expanded(z);
  const std::vector<Complex> a = expanded(live);
  std::vector<Complex> h(static_cast<std::size_t>(n));
  for (long long m = 0; m < n; ++m) {
    Complex v = m < static_cast<long long>(b.size()) ? k * b[static_cast<std::size_t>(m)] : Complex(0.0);
    for (std::size_t j = 1; j < a.size() && static_cast<long long>(j) <= m; ++j) v -= a[j] * h[m - j];
    h[m] = v;
  }
  std::vector<double> out(h.size());
  for (std::size_t i = 0; i < h.size(); ++i) out[i] = h[i].real();
  return out;
}

// Cut-offs outside (0, 1) of Nyquist, or a band whose edges are not in rising order, give a design whose
// output is NaN or meaningless; they are refused instead.
void check_cutoff(const Cutoff& wn, const std::string& btype) {
  auto inside = [](double w) { return w > 0.0 && w < 1.0; };
  auto shown = [](double w) { return std::to_string(w); };
  if (const double* one = std::get_if<double>(&wn)) {
    if (!inside(*one)) {
      throw std::invalid_argument("a " + btype + " cut-off must lie between 0 and 1 of Nyquist, got " + shown(*one));
    }
    return;
  }
  const auto& edges = std::get<std::vector<double>>(wn);
  for (double w : edges) {
    if (!inside(w)) {
      throw std::invalid_argument("a " + btype + " cut-off must lie between 0 and 1 of Nyquist, got " + shown(w));
    }
  }
  if (btype == "bandpass" && edges.size() >= 2 && !(edges[0] < edges[1])) {
    throw std::invalid_argument("a bandpass needs its low edge below its high edge, got " + shown(edges[0]) +
                                " and " + shown(edges[1]));
  }
}

}  // namespace

std::vector<double> _impulse_response(const Roots& z, const Roots& p, double k, long long n) {
  if (p.empty()) throw std::invalid_argument("a design without poles has no impulse response");
  if (n < 1) throw std::invalid_argument("an impulse response needs at least one sample");
  if (std::any_of(p.begin(), p.end(), at_origin)) return impulse_response_by_recursion(z, p, k, n);
  double radius = 0.0;
  for (const Complex& v : p) radius = std::max(radius, std::abs(v));
  if (radius < 1.0) {
    const double steps = std::ceil(std::log(TAIL) / std::log(radius));
    // Compared as doubles first: a radius within rounding of 1 gives a count no integer holds.
    if (steps + 1.0 < static_cast<double>(n)) n = std::max(1LL, static_cast<long long>(steps) + 1);
  }

  Complex c = k;
  for (const Complex& v : z) c *= v;
  for (const Complex& v : p) c /= v;

  std::vector<Complex> h(static_cast<std::size_t>(n));
  for (std::size_t j = 0; j < p.size(); ++j) {
    Complex r = k;
    for (const Complex& zi : z) r *= 1.0 - zi / p[j];
    for (std::size_t l = 0; l < p.size(); ++l) {
      if (l != j) r /= 1.0 - p[l] / p[j];
    }
    const Complex log_p = std::log(p[j]);
    for (long long m = 0; m < n; ++m) h[m] += r * std::exp(static_cast<double>(m) * log_p);
  }
  h[0] += c;
  std::vector<double> out(h.size());
  for (std::size_t i = 0; i < h.size(); ++i) out[i] = h[i].real();
  return out;
}

long long _fft_size(long long n) {
  if (n <= 1) return 1;
  const unsigned long long below = static_cast<unsigned long long>(n - 1);
  int bits = 0;
  while ((below >> bits) != 0) ++bits;
  long long best = 1LL << bits;
  for (long long p5 = 1; p5 < best; p5 *= 5) {
    for (long long p35 = p5; p35 < best; p35 *= 3) {
      long long m = p35;
      while (m < n) m *= 2;
      best = std::min(best, m);
    }
  }
  return best;
}

std::vector<double> butter_filter(const std::vector<double>& x, const Cutoff& normal_cutoff,
                                  const std::string& btype, int order) {
  const long long n = static_cast<long long>(x.size());
  if (n == 0) return {};
  if (btype == "lowpass" || btype == "highpass" || btype == "bandpass") check_cutoff(normal_cutoff, btype);
  const Zpk d = _butter_zpk(order, normal_cutoff, btype);
  const std::vector<double> h = _impulse_response(d.z, d.p, d.k, n);
  const std::size_t size = static_cast<std::size_t>(_fft_size(n + static_cast<long long>(h.size()) - 1));

  std::vector<double> padded(size, 0.0);
  std::copy(x.begin(), x.end(), padded.begin());
  Spectrum fx = rfft(padded);
  std::fill(padded.begin(), padded.end(), 0.0);
  std::copy(h.begin(), h.end(), padded.begin());
  const Spectrum fh = rfft(padded);
  for (std::size_t i = 0; i < fx.size(); ++i) fx[i] *= fh[i];
  std::vector<double> y = irfft(fx, size);
  y.resize(static_cast<std::size_t>(n));
  return y;
}

std::vector<double> resample_real(const std::vector<double>& x, long long num) {
  if (x.empty()) throw std::invalid_argument("resample needs at least one input sample");
  if (num < 1) throw std::invalid_argument("resample needs at least one output sample, not " + std::to_string(num));
  const long long nx = static_cast<long long>(x.size());
  const Spectrum spectrum = rfft(x);
  Spectrum out(static_cast<std::size_t>(num / 2 + 1));
  const long long n = std::min(num, nx);
  const long long nyq = n / 2 + 1;
  std::copy(spectrum.begin(), spectrum.begin() + nyq, out.begin());
  if (n % 2 == 0) {
    if (num < nx) out[n / 2] *= 2.0;
    if (nx < num) out[n / 2] *= 0.5;
  }
  std::vector<double> y = irfft(out, static_cast<std::size_t>(num));
  const double scale = static_cast<double>(num) / static_cast<double>(nx);
  for (double& v : y) v *= scale;
  return y;
}

}  // namespace kovtan::audio_dsp
