// The render plan: an informational report on the layer clips (compositor fast path and segment-cache status),
// which render_timeline only logs.
// Thread-safety: runs on the render driver's thread and shares no state.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/services.h"
#include "timeline/records.h"

namespace kovtan::render_planning {

// What the plan found out about one layer clip.
struct ClipRenderPlan {
  std::string clip_id;
  std::string track_id;
  bool fast_path_eligible = false;
  std::optional<std::string> fast_path_reject_reason;  // the compositor's reason word, absent when eligible
  std::string cache_status = "unknown";                // "unknown", "hit" or "miss"
};

// The plan of one render: every clip of the layer tracks, track by track, in each track's own clip order.
struct RenderPlan {
  Json timeline_id;
  Json timeline_revision;
  std::vector<ClipRenderPlan> clip_plans;

  long long total_layer_clips() const { return static_cast<long long>(clip_plans.size()); }
  long long fast_path_clip_count() const {
    long long n = 0;
    for (const auto& c : clip_plans) n += c.fast_path_eligible ? 1 : 0;
    return n;
  }
  double fast_path_ratio() const {
    return clip_plans.empty() ? 0.0 : static_cast<double>(fast_path_clip_count()) / total_layer_clips();
  }
  long long cache_checked_clip_count() const {
    long long n = 0;
    for (const auto& c : clip_plans) n += c.cache_status != "unknown" ? 1 : 0;
    return n;
  }
  long long cache_hit_clip_count() const {
    long long n = 0;
    for (const auto& c : clip_plans) n += c.cache_status == "hit" ? 1 : 0;
    return n;
  }
  double cache_hit_ratio() const {
    long long checked = cache_checked_clip_count();
    return checked == 0 ? 0.0 : static_cast<double>(cache_hit_clip_count()) / checked;
  }
  // Reason -> count, in order of first appearance; entries without a reason (or an empty one) are skipped.
  std::vector<std::pair<std::string, long long>> reject_reason_counts() const {
    std::vector<std::pair<std::string, long long>> counts;
    for (const auto& c : clip_plans) {
      if (!c.fast_path_reject_reason || c.fast_path_reject_reason->empty()) continue;
      auto it = counts.begin();
      while (it != counts.end() && it->first != *c.fast_path_reject_reason) ++it;
      if (it == counts.end()) {
        counts.emplace_back(*c.fast_path_reject_reason, 1);
      } else {
        ++it->second;
      }
    }
    return counts;
  }
};

// The reduced layer map the plan hands the compositor's classifier: "keyframes" (when the clip has any),
// "type", and for a text clip with a generator its non-empty word_animation, word_animation_exit, glow,
// animation_in and animation_out.
Json _clip_to_layer_dict(const timeline::Clip& clip);

// Builds the plan of `timeline`'s layer tracks. Segment-cache probing is on only when `db`, `width`, `height`
// and `fps` are all given (presence counts, not the value).
RenderPlan build_render_plan(const timeline::Timeline& timeline, const services::DocumentDatabase* db = nullptr,
                             const std::optional<Json>& width = std::nullopt,
                             const std::optional<Json>& height = std::nullopt,
                             const std::optional<Json>& fps = std::nullopt);

}  // namespace kovtan::render_planning
