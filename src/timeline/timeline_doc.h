// Conversion between the timeline document (the editor's stored form, carried in the job capsule) and the
// records. Reading drops keys that are not field names, defaults missing fields and converts no value;
// writing gives every field in order, nested records as new maps. Timeline::from_doc / to_doc are built on
// these. Thread-safety: pure functions, safe from any thread.
#pragma once

#include "common/json.h"
#include "timeline/records.h"

namespace kovtan::timeline {

// One track map with its clips. Throws WrongKindError when `raw` is not a map or a set "clips" is not a list
// of maps.
Track _track_from_dict(const Json& raw);

// One clip map. A set transition value becomes a Transition from its "kind" and "duration_s"; an unset one
// (null, {}, false, 0) is kept as it is. Throws WrongKindError when `raw` is not a map or a set transition
// is not a map.
Clip _clip_from_dict(const Json& raw);

Json _track_to_dict(const Track& track);
Json _clip_to_dict(const Clip& clip);

}  // namespace kovtan::timeline
