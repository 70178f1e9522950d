// Reproducible white noise in [-1, 1) for the DSP tests.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace kovtan::audio_dsp::testing {

inline std::vector<double> random_signal(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> x(n);
  for (double& v : x) v = u(gen);
  return x;
}

}  // namespace kovtan::audio_dsp::testing
