// Measurements of a media file's sound for tests: decoded samples, and ffmpeg's own astats and ebur128
// reports over a time window. Thread-safety: any thread; each call runs its own ffmpeg.
#pragma once

#include <string>
#include <vector>

namespace kovtan::testing {

inline constexpr int kMeasureRate = 48000;
// One AAC frame at kMeasureRate: how far apart sound and picture may end.
inline constexpr double kAacFrameS = 1024.0 / kMeasureRate;

// The file's audio as mono float samples at kMeasureRate. Throws std::runtime_error when ffmpeg fails.
std::vector<float> decoded_samples(const std::string& path);

// The first time (seconds) at or after `from_s` at which |sample| reaches `threshold`; -1 when never.
double onset_s(const std::vector<float>& samples, double threshold, double from_s = 0.0);

// RMS level in dB of the samples in [from_s, to_s).
double window_rms_db(const std::vector<float>& samples, double from_s, double to_s);

// Amplitude of the `hz` component of `samples` (taken at `rate`) in [from_s, to_s): a single-bin Fourier
// sum, 0 for an empty window.
double tone_amplitude(const std::vector<float>& samples, int rate, double hz, double from_s, double to_s);

// astats over [from_s, to_s) of the audio after `pre_filters` (a chain, or ""): `what` is "RMS" or "Peak";
// the overall level in dBFS.
double astats_db(const std::string& path, double from_s, double to_s, const std::string& what,
                 const std::string& pre_filters = "");

// ebur128's integrated loudness of the whole file, in LUFS.
double integrated_lufs(const std::string& path);

}  // namespace kovtan::testing
