// What the timeline edit analyses share: their constants, the lookup of a clip by id, the quoted form of ids
// in messages, the failure record, and the mapping of a clip's source seconds onto the timeline. The analyses
// only read the timeline; none of them changes a track, a clip or a stored document.
// Thread-safety: pure functions over the records they are given; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/services.h"
#include "timeline/records.h"

namespace kovtan::timeline_edit {

// Tolerance of the same-asset seam test; the transcript view widens a cut by it too.
inline constexpr double REWRITE_SEAM_EPS_S = 0.001;
// Words shown at each end of a long cut.
inline constexpr int REWRITE_CUT_WORDS_EACH_END = 150;

// The first clip, walking tracks and then clips in stored order (every kind of track), whose id equals
// `clip_id`, with its track. Throws RenderError "No clip found with id '<id>'" when none has it.
std::pair<const timeline::Track*, const timeline::Clip*> _find_clip_in_timeline(const timeline::Timeline& timeline,
                                                                               const std::string& clip_id);

// A text as messages quote it: 'c1', "it's", 'a\'"b'.
std::string quoted_text(const std::string& text);

// {success: false, error, operation}.
Json failure_record(const std::string& error, const std::string& operation);

// source_kind "asset" with a non-empty source_asset_id.
bool is_asset_clip(const timeline::Clip& clip);
// A speed_curve that is present and not empty.
bool is_ramped(const timeline::Clip& clip);
// Reads a clip field as a number; WrongKindError naming the clip otherwise.
double clip_real(const timeline::Clip& clip, const Json& value, const char* field);

// timeline_start_s + (source_s − in_point_s) / speed, at full precision; the constant speed as stored, any
// speed curve ignored. Throws std::domain_error naming the clip when its speed is 0 (never an infinity).
double _to_timeline_s(const timeline::Clip& clip, double source_s);

// Timeline seconds of a source time on a clip with a speed curve: timeline_start_s plus the integral of
// 1/speed from the in point, the speed linear between points and held after the last one, the way the render
// places the clip's frames. Throws std::domain_error naming the clip for a curve that reaches speed 0.
double ramped_timeline_s(const timeline::Clip& clip, double source_s);

// The clips the two views list: those of the video and audio tracks (overlay tracks left out, hidden and
// muted ones kept), only those with `clip_id` when given, stably sorted by timeline_start_s.
struct ListedClip {
  const timeline::Track* track;
  const timeline::Clip* clip;
};
std::vector<ListedClip> view_clips(const timeline::Timeline& timeline, const std::optional<std::string>& clip_id);

// The asset documents of the listed asset clips, fetched with one find on "assets" ({"_id": {"$in": ids}},
// distinct ids in listing order), keyed by the id's JSON text; no call when there is no id.
std::map<std::string, Json> fetch_view_assets(const services::DocumentDatabase& db,
                                              const std::vector<ListedClip>& clips, const Json& projection);

// The first fields of a view's clip entry: clip_id, track_id, track_kind, track_index.
Json view_entry_head(const ListedClip& listed);

// A view's success record: {success: true, clips, operation}, with no error field.
Json view_result(Json clips, const std::string& operation);

}  // namespace kovtan::timeline_edit
