// Clip colour match: the outside colour analysis compares the source ranges of a reference and a target clip,
// and its answer becomes one filter chain (a three-point tone curve, then a white balance) proposed as a new
// effect at the end of the target clip's effects. Nothing is changed; storing the proposal is the caller's.
// Thread-safety: runs on the caller's thread and shares no state.
#pragma once

#include <string>

#include "common/json.h"
#include "common/tool_result.h"
#include "timeline/records.h"

namespace kovtan::timeline_edit {

// "curves=all='<_curves_expr(shadows, mids, highlights)>',<build_white_balance_filter(temperature, tint)>" of a
// colour match record. Throws when a field is missing or not a number.
std::string color_match_filter(const Json& match);

// Success: success, error (null), operation, target_clip_id, filter, new_target_clip_effects, match. Failure
// records for an id no clip has, equal ids, a clip source that cannot be resolved, and an analysis that
// reports no success. Throws ComponentUnavailable before anything else when no colour analysis is installed.
ToolResult match_clip_color_to_reference(const timeline::Timeline& timeline, const std::string& reference_clip_id,
                                         const std::string& target_clip_id);

}  // namespace kovtan::timeline_edit
