// FFTs of any length, in double precision, over FFTW: real-input and real-output transforms for real
// signals, the complex one for the rest. `rfft` is unscaled and gives the n/2 + 1 non-negative frequency
// bins; `irfft` is scaled by 1/n and reads bins 0 to n/2, ignoring the imaginary parts of bin 0 and, for
// an even n, of bin n/2 (a real signal's spectrum has none there).
// Plans are made once per kind and length (estimated, not measured) and shared by every caller.
// Thread-safety: any thread; planning is serialised inside, transforms run in parallel.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace kovtan::audio_dsp {

using Spectrum = std::vector<std::complex<double>>;

// The n / 2 + 1 bins of the unscaled forward transform of x (n = x.size() >= 1).
Spectrum rfft(const std::vector<double>& x);

// The n real samples whose spectrum is `bins` (missing bins read as 0, extra bins are ignored), scaled by
// 1/n. Throws std::invalid_argument for n < 1.
std::vector<double> irfft(const Spectrum& bins, std::size_t n);

// The full complex transform of x, forward (unscaled) or inverse (unscaled as well).
Spectrum complex_dft(const Spectrum& x, bool inverse);

}  // namespace kovtan::audio_dsp
