// Groups time-ordered words into segments: a new segment begins where the pause after the previous word is
// at least SEGMENT_GAP_S, or after a word ending in ".", "?" or "!" (or an empty word) once the segment
// holds three words. Thread-safety: a pure function.
#pragma once

#include <vector>

#include "speech/speech_types.h"

namespace kovtan::speech {

std::vector<TranscriptSegment> segments_from_words(const std::vector<TranscriptWord>& words);

}  // namespace kovtan::speech
