// The same-asset seam test: whether the cut right before a clip joins two pieces of one source asset, the
// second resuming the source at or after the point where the first stopped (what splitting a clip, or
// removing a stretch from its middle, leaves behind). Clips are told apart by identity, not by id.
// Thread-safety: a pure function of the track; any thread.
#pragma once

#include "timeline/records.h"

namespace kovtan::timeline_edit {

// The earlier piece (one of track.clips) when `clip`, which must be one of track.clips, continues it across a
// seam: it ends on the timeline within 1 ms of the clip's start, shows the same asset without a speed curve
// at the same speed (0 counting as 1.0) and mute state, stops no later than 1 ms after the clip resumes, and
// no other piece of the asset on the track uses the dropped span (narrowed by 1 ms at each end). nullptr
// otherwise; only the first candidate that ends at the clip's start is ever judged.
const timeline::Clip* rewrite_seam_before(const timeline::Track& track, const timeline::Clip& clip);

}  // namespace kovtan::timeline_edit
