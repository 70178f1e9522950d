// Butterworth filtering and FFT resampling of mono sample buffers.
// `butter_filter` designs a digital Butterworth low-, high- or band-pass in zero-pole-gain form, turns it into
// a finite impulse response by partial fractions (cut once the slowest pole has decayed to TAIL) and
// convolves the whole buffer with it through FFTs of a 5-smooth length: causal, from rest, exactly as long
// as the input, float64. `resample` changes a buffer's length by the Fourier method.
// The WAV reader and writer of this module live in wav_file.h.
// Thread-safety: pure functions without shared state; any thread.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace kovtan::audio_dsp {

// Level to which the slowest pole must have decayed where the impulse response is cut.
inline constexpr double TAIL = 1e-13;

// A design: H(w) = k · Π(1 - z_i·w) / Π(1 - p_j·w), w the delay of one sample.
struct Zpk {
  std::vector<std::complex<double>> z;
  std::vector<std::complex<double>> p;
  double k = 1.0;
};

// One normalised cutoff (a fraction of Nyquist) for "lowpass" and "highpass"; a sequence whose first two
// values are the band edges, in the order given, for "bandpass". Values are neither limited nor sorted.
using Cutoff = std::variant<double, std::vector<double>>;

// The order-`order` digital design at internal rate fs = 2 (pre-warped, transformed, bilinear-mapped).
// Throws std::invalid_argument "unsupported btype 'notch'" for a btype other than "lowpass", "highpass" and
// "bandpass", and for a cutoff of the wrong shape. An order below 1 gives a design without poles.
Zpk _butter_zpk(int order, const Cutoff& wn, const std::string& btype);

// At most `n` (>= 1) samples of the design's impulse response, cut where the largest pole modulus has
// decayed to TAIL when it is below 1. Throws std::invalid_argument for a design without poles or n < 1.
std::vector<double> _impulse_response(const std::vector<std::complex<double>>& z,
                                      const std::vector<std::complex<double>>& p, double k, long long n);

// The smallest 2^a·3^b·5^c that is >= n; 1 for n <= 1.
long long _fft_size(long long n);

// `signal` filtered by the order-`order` Butterworth design; float64, as long as `signal`. An empty signal
// gives an empty result before anything is designed. Design errors as _butter_zpk / _impulse_response.
std::vector<double> butter_filter(const std::vector<double>& signal, const Cutoff& normal_cutoff,
                                  const std::string& btype, int order = 2);

template <class T>
std::vector<double> butter_filter(const std::vector<T>& signal, const Cutoff& normal_cutoff, const std::string& btype,
                                  int order = 2) {
  return butter_filter(std::vector<double>(signal.begin(), signal.end()), normal_cutoff, btype, order);
}

// `x` brought to `num` samples by cutting or zero-padding its spectrum (an even length's Nyquist bin doubled
// when shrinking, halved when growing) and scaling by num / nx. float32 in, float32 out; any other element
// type gives float64. Throws std::invalid_argument when x is empty or num < 1.
std::vector<double> resample_real(const std::vector<double>& x, long long num);

template <class T>
auto resample(const std::vector<T>& x, long long num) {
  using Out = std::conditional_t<std::is_same_v<T, float>, float, double>;
  if constexpr (std::is_same_v<T, double>) {
    return resample_real(x, num);
  } else {
    const std::vector<double> y = resample_real(std::vector<double>(x.begin(), x.end()), num);
    return std::vector<Out>(y.begin(), y.end());
  }
}

}  // namespace kovtan::audio_dsp
