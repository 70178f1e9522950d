#include "edit/same_asset_seam.h"

#include <cmath>

#include "common/pycompat.h"
#include "edit/edit_common.h"

namespace kovtan::timeline_edit {
namespace {

double speed_or_one(const timeline::Clip& c) {
  const double speed = clip_real(c, c.speed, "speed");
  return speed == 0 ? 1.0 : speed;
}

bool same_asset(const timeline::Clip& a, const timeline::Clip& b) {
  return a.source_kind == "asset" && a.source_asset_id == b.source_asset_id;
}

bool is_partner(const timeline::Clip& prev, const timeline::Clip& clip) {
  return same_asset(prev, clip) && !is_ramped(prev) && std::fabs(speed_or_one(prev) - speed_or_one(clip)) < 1e-9 &&
         pycompat::reads_as_false(prev.muted) == pycompat::reads_as_false(clip.muted) &&
         clip_real(prev, prev.out_point_s, "out_point_s") <=
             clip_real(clip, clip.in_point_s, "in_point_s") + REWRITE_SEAM_EPS_S;
}

}  // namespace

const timeline::Clip* rewrite_seam_before(const timeline::Track& track, const timeline::Clip& clip) {
  if (!is_asset_clip(clip) || is_ramped(clip)) return nullptr;
  const double clip_start = clip_real(clip, clip.timeline_start_s, "timeline_start_s");
  for (const auto& prev : track.clips) {
    if (&prev == &clip) continue;
    if (std::fabs(prev.timeline_end_s() - clip_start) > REWRITE_SEAM_EPS_S) continue;
    if (!is_partner(prev, clip)) continue;
    const double lo = clip_real(prev, prev.out_point_s, "out_point_s") + REWRITE_SEAM_EPS_S;
    const double hi = clip_real(clip, clip.in_point_s, "in_point_s") - REWRITE_SEAM_EPS_S;
    for (const auto& other : track.clips) {
      if (&other == &prev || &other == &clip || !same_asset(other, clip)) continue;
      if (clip_real(other, other.in_point_s, "in_point_s") < hi && clip_real(other, other.out_point_s, "out_point_s") > lo) {
        return nullptr;
      }
    }
    return &prev;
  }
  return nullptr;
}

}  // namespace kovtan::timeline_edit
