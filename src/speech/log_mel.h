// The recogniser's front end: 80 log-mel energies per 10 ms frame of a chunk, each band normalised to zero
// mean and unit deviation over the chunk's valid frames. Frames are 512 samples centred on every 160th
// sample (the chunk padded by 256 zeros on each side), pre-emphasised by 0.97, Hann-windowed over their
// middle 400 samples; the filterbank is the Slaney mel scale with unit-area triangles up to 8 kHz.
// For n samples the matrix has 1 + n / 160 columns of which max(1, n / 160) are valid; the rest are 0.
// Thread-safety: the window and filterbank are built once on first use and only read afterwards, so
// log_mel may run on several threads at once; each call spreads its frames over OpenCV's worker threads.
#pragma once

#include <span>
#include <vector>

#include "speech/speech_types.h"

namespace kovtan::speech {

// Row-major: `rows` bands (lowest first) by `cols` frames (in time order).
struct FeatureMatrix {
  int rows = 0;
  int cols = 0;
  std::vector<float> data;
  float at(int row, int col) const { return data[static_cast<size_t>(row) * cols + col]; }
};

FeatureMatrix log_mel(std::span<const float> audio);

// Valid frames of a chunk of `n_samples`: max(1, n_samples / HOP_LENGTH).
long long valid_frames(size_t n_samples);

// The filterbank: N_MELS rows by N_FFT / 2 + 1 columns (bin k at k * 31.25 Hz), 32-bit weights.
const std::vector<float>& _mel_filterbank();
// The 512-point analysis window: a symmetric 400-point Hann window in elements 56 to 455, zeros elsewhere.
const std::vector<float>& _window();

// Slaney mel scale: linear below 1000 Hz, logarithmic above.
double _hz_to_mel(double f);
double _mel_to_hz(double m);

}  // namespace kovtan::speech
