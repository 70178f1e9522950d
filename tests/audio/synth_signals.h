// Small measures and builders of synthesised sound shared by the synth tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "audio/synth_primitives.h"

namespace kovtan::audio_synth {

// The largest absolute sample.
inline float peak_of(const Signal& s) {
  float peak = 0;
  for (float v : s) peak = std::max(peak, std::abs(v));
  return peak;
}

// Each `hit` added into a zero buffer of `length` samples at its start, cut at the end.
inline Signal placed(std::size_t length, const std::vector<std::pair<std::size_t, Signal>>& hits) {
  Signal out(length, 0.0f);
  for (const auto& [start, hit] : hits) {
    for (std::size_t i = 0; i < hit.size() && start + i < length; ++i) out[start + i] += hit[i];
  }
  return out;
}

}  // namespace kovtan::audio_synth
