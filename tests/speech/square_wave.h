// Test recordings built from whole hops of a square wave, so that every hop's energy, which the pause
// detection reads, is known exactly.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/speech_types.h"

namespace kovtan::speech {

inline constexpr int64_t kHop = 160;
inline constexpr int16_t kLoud = 328;  // energy 0.01

// A square wave of ±`level` over whole hops: every hop's energy is exactly level / 32768.
struct Stretch {
  int64_t hops;
  int16_t level;
};

// The stretches in order, then `extra_samples` loud samples that make no whole hop.
inline Samples audio_of(const std::vector<Stretch>& stretches, int64_t extra_samples = 0) {
  Samples s;
  for (const Stretch& st : stretches) {
    for (int64_t i = 0; i < st.hops * kHop; ++i) s.push_back(static_cast<int16_t>(i % 2 ? -st.level : st.level));
  }
  for (int64_t i = 0; i < extra_samples; ++i) s.push_back(20000);
  return s;
}

}  // namespace kovtan::speech
