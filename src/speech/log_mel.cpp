#include "speech/log_mel.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kovtan::speech {
namespace {

constexpr int kBins = N_FFT / 2 + 1;
constexpr double kLinearHzPerMel = 200.0 / 3.0;
constexpr double kBreakHz = 1000.0;
constexpr double kBreakMel = 15.0;
const double kLogStep = std::log(6.4) / 27.0;
constexpr double kStdGuard = 1e-05;

// The filterbank as the projection uses it: the non-zero span of each triangle.
struct SparseFilter {
  int first_bin = 0;
  std::vector<float> weights;
};

std::vector<float> build_filterbank() {
  std::vector<double> fft_freqs(kBins);
  for (int k = 0; k < kBins; ++k) fft_freqs[k] = static_cast<double>(SAMPLE_RATE) / 2.0 * k / (kBins - 1);
  const double top_mel = _hz_to_mel(SAMPLE_RATE / 2.0);
  std::vector<double> mel_pts(N_MELS + 2);
  const double step = top_mel / (N_MELS + 1);
  for (int i = 0; i < N_MELS + 2; ++i) mel_pts[i] = _mel_to_hz(i == N_MELS + 1 ? top_mel : i * step);

  std::vector<float> bank(static_cast<size_t>(N_MELS) * kBins);
  for (int i = 0; i < N_MELS; ++i) {
    const double rise = mel_pts[i + 1] - mel_pts[i], fall = mel_pts[i + 2] - mel_pts[i + 1];
    const double area_norm = 2.0 / (mel_pts[i + 2] - mel_pts[i]);
    for (int k = 0; k < kBins; ++k) {
      const double lower = -(mel_pts[i] - fft_freqs[k]) / rise;
      const double upper = (mel_pts[i + 2] - fft_freqs[k]) / fall;
      bank[static_cast<size_t>(i) * kBins + k] = static_cast<float>(std::max(0.0, std::min(lower, upper)) * area_norm);
    }
  }
  return bank;
}

std::vector<float> build_window() {
  std::vector<float> w(N_FFT, 0.0f);
  const int offset = (N_FFT - WIN_LENGTH) / 2;
  for (int n = 0; n < WIN_LENGTH; ++n) {
    w[offset + n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / (WIN_LENGTH - 1)));
  }
  return w;
}

const std::vector<SparseFilter>& sparse_filters() {
  static const std::vector<SparseFilter> filters = [] {
    const std::vector<float>& bank = _mel_filterbank();
    std::vector<SparseFilter> out(N_MELS);
    for (int i = 0; i < N_MELS; ++i) {
      const float* row = &bank[static_cast<size_t>(i) * kBins];
      int a = 0, b = kBins;
      while (a < kBins && row[a] == 0.0f) ++a;
      while (b > a && row[b - 1] == 0.0f) --b;
      out[i].first_bin = a;
      out[i].weights.assign(row + a, row + b);
    }
    return out;
  }();
  return filters;
}

// The pre-emphasised chunk (32-bit) with N_FFT / 2 zeros on each side, so frame t is centred on sample t * hop.
std::vector<float> padded_signal(std::span<const float> audio) {
  const int pad = N_FFT / 2;
  std::vector<float> padded(audio.size() + 2 * pad, 0.0f);
  for (size_t t = 0; t < audio.size(); ++t) {
    const double x = t == 0 ? audio[0] : audio[t] - PREEMPHASIS * audio[t - 1];
    padded[pad + t] = static_cast<float>(x);
  }
  return padded;
}

// Log-mel energies of frames [first, end) into `out` (band-major, `n_frames` columns): the frames windowed,
// one batched real FFT, power spectra, the sparse filterbank projection and the guarded logarithm.
void log_mel_block(const std::vector<float>& padded, int first, int end, int n_frames, std::vector<float>& out) {
  const std::vector<float>& window = _window();
  const std::vector<SparseFilter>& filters = sparse_filters();
  cv::Mat frames(end - first, N_FFT, CV_32F);
  for (int t = first; t < end; ++t) {
    const float* src = &padded[static_cast<size_t>(t) * HOP_LENGTH];
    float* dst = frames.ptr<float>(t - first);
    for (int k = 0; k < N_FFT; ++k) dst[k] = src[k] * window[k];
  }
  cv::Mat spectrum;
  cv::dft(frames, spectrum, cv::DFT_ROWS | cv::DFT_COMPLEX_OUTPUT);
  std::vector<float> power(kBins);
  for (int t = first; t < end; ++t) {
    const cv::Vec2f* bins = spectrum.ptr<cv::Vec2f>(t - first);
    for (int k = 0; k < kBins; ++k) {
      const double re = bins[k][0], im = bins[k][1];
      power[k] = static_cast<float>(re * re + im * im);
    }
    for (int m = 0; m < N_MELS; ++m) {
      const SparseFilter& f = filters[m];
      double energy = 0.0;
      for (size_t j = 0; j < f.weights.size(); ++j) energy += static_cast<double>(power[f.first_bin + j]) * f.weights[j];
      out[static_cast<size_t>(m) * n_frames + t] =
          static_cast<float>(std::log(static_cast<double>(static_cast<float>(energy)) + LOG_GUARD));
    }
  }
}

// Frames per block: a block's frames and spectra stay in cache, and blocks spread over the cores.
constexpr int kBlockFrames = 128;

}  // namespace

double _hz_to_mel(double f) {
  if (f < kBreakHz) return f / kLinearHzPerMel;
  return kBreakMel + std::log(std::max(f, 1e-10) / kBreakHz) / kLogStep;
}

double _mel_to_hz(double m) {
  if (m >= kBreakMel) return kBreakHz * std::exp(kLogStep * (m - kBreakMel));
  return m * kLinearHzPerMel;
}

const std::vector<float>& _mel_filterbank() {
  static const std::vector<float> bank = build_filterbank();
  return bank;
}

const std::vector<float>& _window() {
  static const std::vector<float> window = build_window();
  return window;
}

long long valid_frames(size_t n_samples) {
  return std::max<long long>(1, static_cast<long long>(n_samples / HOP_LENGTH));
}

FeatureMatrix log_mel(std::span<const float> audio) {
  const int n_frames = 1 + static_cast<int>(audio.size() / HOP_LENGTH);
  const int valid = static_cast<int>(valid_frames(audio.size()));

  FeatureMatrix out;
  out.rows = N_MELS;
  out.cols = n_frames;
  out.data.assign(static_cast<size_t>(N_MELS) * n_frames, 0.0f);
  const std::vector<float> padded = padded_signal(audio);
  const int blocks = (n_frames + kBlockFrames - 1) / kBlockFrames;
  cv::parallel_for_(cv::Range(0, blocks), [&](const cv::Range& r) {
    for (int b = r.start; b < r.end; ++b) {
      log_mel_block(padded, b * kBlockFrames, std::min(n_frames, (b + 1) * kBlockFrames), n_frames, out.data);
    }
  });

  // Each band against its own mean and sample deviation over the valid frames; padding frames are 0.
  for (int m = 0; m < N_MELS; ++m) {
    float* row = &out.data[static_cast<size_t>(m) * n_frames];
    double mean = 0.0;
    for (int t = 0; t < valid; ++t) mean += row[t];
    mean /= valid;
    double std_dev = 1.0;
    if (valid > 1) {
      double ss = 0.0;
      for (int t = 0; t < valid; ++t) ss += (row[t] - mean) * (row[t] - mean);
      std_dev = std::sqrt(ss / (valid - 1));
    }
    for (int t = 0; t < valid; ++t) row[t] = static_cast<float>((row[t] - mean) / (std_dev + kStdGuard));
    for (int t = valid; t < n_frames; ++t) row[t] = 0.0f;
  }
  return out;
}

}  // namespace kovtan::speech
