// Cuts a recording into the chunks the recogniser hears one at a time: runs of loud 10 ms hops, merged
// across pauses shorter than MIN_PAUSE_S, over-long runs cut at their quietest hop between two thirds and
// the whole of `max_chunk_s`, every chunk padded by 0.1 s on both sides. Loudness is relative to the
// recording's 95th-percentile hop energy, so quiet and loud recordings are cut alike; a recording whose
// percentile is below 0.0001 counts as silent. Two pieces of one cut run overlap by 0.2 s around the cut;
// chunks of different runs never overlap. Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "speech/speech_types.h"

namespace kovtan::speech {

// Sample indices of one chunk, end excluded.
struct Chunk {
  int64_t start = 0;
  int64_t end = 0;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// Chunks in time order; none for input shorter than one hop, silent input or input without a loud hop.
// Samples after the last whole hop never belong to a chunk. Throws std::invalid_argument when `max_chunk_s`
// allows fewer than two hops.
std::vector<Chunk> split_at_pauses(std::span<const int16_t> audio, double max_chunk_s = MAX_CHUNK_S);

}  // namespace kovtan::speech
