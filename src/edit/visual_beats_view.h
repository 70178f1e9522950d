// The on-screen view of a timeline: for every clip of its video and audio tracks, in timeline order, the
// visual beats stored on the clip's source video that overlap the clip's source range, clamped to it and
// moved onto timeline time. Clips that cannot have beats are listed with a reason. Read only.
// Thread-safety: runs on the caller's thread and shares no state.
#pragma once

#include "common/json.h"
#include "timeline/records.h"

namespace kovtan::timeline_edit {

// {success: true, clips: [...], operation: "get_timeline_visual_beats"}; never a failure record. Reads the
// document database (get_sync_db) and, when some listed clip is an asset clip, one find on "assets".
// Database errors, beats without "text"/"start"/"end" and a mapped clip at speed 0 throw.
Json get_timeline_visual_beats(const timeline::Timeline& timeline);

}  // namespace kovtan::timeline_edit
