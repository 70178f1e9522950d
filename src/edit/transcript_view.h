// The text view of a timeline: for every clip of its video and audio tracks (or one named clip), in timeline
// order, the timed words of its source asset's transcript that lie inside the clip's source range, moved onto
// timeline time, with the pauses of at least MIN_GAP_S between them as gaps; on request, for a clip that
// continues the same asset after a cut, the words the cut removed. Clips that cannot have a transcript are
// listed with a reason. Read only. Thread-safety: runs on the caller's thread and shares no state.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "timeline/records.h"

namespace kovtan::timeline_edit {

// Source seconds of silence that the view lists as a gap.
inline constexpr double MIN_GAP_S = 0.3;

// {success: true, clips: [...], operation: "get_timeline_transcript"}; never a failure record. Reads the
// document database (get_sync_db) and, when some listed clip is an asset clip, one find on "assets".
// Database errors, words without "word"/"start"/"end" and a mapped clip at speed 0 throw.
Json get_timeline_transcript(const timeline::Timeline& timeline, const std::optional<std::string>& clip_id = std::nullopt,
                             bool include_cuts = false);

}  // namespace kovtan::timeline_edit
