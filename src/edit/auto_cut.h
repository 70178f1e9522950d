// Auto-cut keep ranges: from the timed words of a clip's source transcript, the stretches of the clip's
// source (source seconds) that should stay when its silences, and on request its filler words, are cut.
// Read only: the caller splits or trims the clip along the ranges. Ranges never overlap: one that would
// start at or before the previous one's end extends it instead.
// Thread-safety: runs on the caller's thread and shares no state.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "common/json.h"
#include "timeline/records.h"

namespace kovtan::timeline_edit {

// The default filler vocabulary: 14 single words and 7 two-word phrases, lower case.
const std::set<std::string>& DEFAULT_FILLER_WORDS();

struct AutoCutOptions {
  double min_silence_s = 0.4;  // shortest pause between words that counts as a silence
  double pad_s = 0.1;          // audio kept next to speech at every cut
  bool remove_silence = true;
  bool remove_filler_words = false;
  std::optional<std::set<std::string>> filler_words;  // nullopt: DEFAULT_FILLER_WORDS; an empty set cuts none
};

// {success: true, keep_ranges: [[start, end], ...], operation: "auto_cut_silence"}, or a failure record for
// an id no clip has, a speed-ramped clip, a clip that is not asset-backed, a missing asset document and an
// asset whose transcript has not been made yet. Database errors and malformed words throw.
Json compute_auto_cut_keep_ranges(const timeline::Timeline& timeline, const std::string& clip_id,
                                  const AutoCutOptions& options = {});

}  // namespace kovtan::timeline_edit
