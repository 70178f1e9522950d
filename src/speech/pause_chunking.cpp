#include "speech/pause_chunking.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kovtan::speech {
namespace {

constexpr int64_t kHop = SAMPLE_RATE / 100;  // 10 ms
constexpr int64_t kSlabHops = 6000;          // hops converted to floats at a time (60 s)
constexpr double kSilenceFloor = 0.0001;
constexpr double kRelativeThreshold = 0.04;
constexpr double kAbsoluteThreshold = 0.0003;
constexpr int64_t kPadHops = 10;

// Root mean square of each whole hop, one slab of float samples at a time.
std::vector<float> hop_energies(std::span<const int16_t> audio, int64_t n) {
  std::vector<float> energy(n);
  std::vector<float> slab;
  for (int64_t i = 0; i < n; i += kSlabHops) {
    const int64_t hops = std::min(n, i + kSlabHops) - i;
    slab.resize(hops * kHop);
    for (int64_t k = 0; k < hops * kHop; ++k) slab[k] = static_cast<float>(audio[i * kHop + k]) / 32768.0f;
    for (int64_t h = 0; h < hops; ++h) {
      double sum = 0.0;
      for (int64_t k = 0; k < kHop; ++k) {
        const double v = slab[h * kHop + k];
        sum += v * v;
      }
      energy[i + h] = static_cast<float>(std::sqrt(sum / kHop));
    }
  }
  return energy;
}

// 95th percentile, interpolated linearly between the order statistics around position 0.95 (n - 1).
double percentile_95(std::vector<float> values) {
  const double pos = 0.95 * static_cast<double>(values.size() - 1);
  const size_t lo = static_cast<size_t>(std::floor(pos)), hi = static_cast<size_t>(std::ceil(pos));
  std::nth_element(values.begin(), values.begin() + lo, values.end());
  const double a = values[lo];
  const double b = hi == lo ? a : *std::min_element(values.begin() + lo + 1, values.end());
  return a + (b - a) * (pos - static_cast<double>(lo));
}

struct Run {
  int64_t start, end;
};

// A hop is loud when its energy exceeds the threshold, compared at the energies' own 32-bit precision.
std::vector<Run> loud_runs(const std::vector<float>& energy, double threshold_d, int64_t min_pause) {
  const float threshold = static_cast<float>(threshold_d);
  const int64_t n = static_cast<int64_t>(energy.size());
  std::vector<Run> runs;
  int64_t i = 0;
  while (i < n) {
    if (!(energy[i] > threshold)) {
      ++i;
      continue;
    }
    int64_t j = i;
    while (j < n && energy[j] > threshold) ++j;
    if (!runs.empty() && i - runs.back().end < min_pause) {
      runs.back().end = j;  // the short quiet gap belongs to the run
    } else {
      runs.push_back({i, j});
    }
    i = j;
  }
  return runs;
}

}  // namespace

std::vector<Chunk> split_at_pauses(std::span<const int16_t> audio, double max_chunk_s) {
  const int64_t max_frames = static_cast<int64_t>(max_chunk_s * 100);
  if (!(max_frames >= 2)) throw std::invalid_argument("a speech chunk must span at least two hops");
  const int64_t n = static_cast<int64_t>(audio.size()) / kHop;
  if (n == 0) return {};

  const std::vector<float> energy = hop_energies(audio, n);
  const double peak = percentile_95(energy);
  if (peak < kSilenceFloor) return {};
  const double threshold = std::max(peak * kRelativeThreshold, kAbsoluteThreshold);
  const int64_t min_pause = static_cast<int64_t>(MIN_PAUSE_S * 100);

  std::vector<Chunk> chunks;
  const auto emit = [&](int64_t s, int64_t e) {
    chunks.push_back({std::max<int64_t>(0, s - kPadHops) * kHop, std::min(n, e + kPadHops) * kHop});
  };
  for (Run run : loud_runs(energy, threshold, min_pause)) {
    while (run.end - run.start > max_frames) {
      // The quietest hop between two thirds and the whole of the longest chunk; the earliest on ties.
      const auto lo = energy.begin() + run.start + max_frames * 2 / 3;
      const auto cut = std::min_element(lo, energy.begin() + run.start + max_frames);
      const int64_t cut_hop = cut - energy.begin();
      emit(run.start, cut_hop);
      run.start = cut_hop;
    }
    emit(run.start, run.end);
  }
  return chunks;
}

}  // namespace kovtan::speech
