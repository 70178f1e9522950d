// The render plan: for every clip of the layer tracks, whether the compositor's filter-graph path could
// take it and whether the segment cache already holds its segment. Only logged; nothing here changes the
// render.
#include <string>

#include "common/pycompat.h"
#include "compositing/compositor_entry.h"
#include "render/asset_kind.h"
#include "render/render_cache.h"
#include "render/render_plan.h"
#include "render/render_timeline.h"

namespace kovtan::render_planning {

namespace {

bool non_empty_text(const Json& v) { return v.is_string() && !v.get<std::string>().empty(); }

bool has_items(const Json& v) { return (v.is_array() || v.is_object()) && !v.empty(); }

// "hit" or "miss" for an asset clip, "unknown" when any step of the probe fails.
std::string cache_status(const timeline::Clip& clip, const services::DocumentDatabase& db, const Json& width,
                         const Json& height, const Json& fps) {
  try {
    const bool preserve_alpha = timeline_render::_layer_preserve_alpha(db, clip);
    const std::string ext = preserve_alpha ? ".mov" : ".mp4";
    const std::optional<std::string> etag = timeline_render::_asset_content_etag(db, clip.source_asset_id);
    timeline::ContentHashArgs args;
    args.width = width;
    args.height = height;
    args.fps = fps;
    args.asset_content_key = etag.value_or("None") + ":preserve_alpha=" + (preserve_alpha ? "True" : "False");
    const std::string hash = clip.content_hash(args);
    auto url = render_cache::get_cached_segment(hash, ext);
    return url && !url->empty() ? "hit" : "miss";
  } catch (...) {
    return "unknown";
  }
}

}  // namespace

Json _clip_to_layer_dict(const timeline::Clip& clip) {
  Json layer = Json::object();
  if (clip.keyframes.is_array() && !clip.keyframes.empty()) layer["keyframes"] = clip.keyframes;
  const bool text_with_generator = clip.source_kind == "text" && has_items(clip.generator);
  if (text_with_generator) {
    layer["type"] = "text";
  } else if (clip.source_kind == "asset" && non_empty_text(clip.source_asset_id)) {
    layer["type"] = "video";
  } else {
    layer["type"] = clip.source_kind;
  }
  if (text_with_generator && clip.generator.is_object()) {
    for (const char* key : {"word_animation", "word_animation_exit", "glow", "animation_in", "animation_out"}) {
      auto it = clip.generator.find(key);
      if (it != clip.generator.end() && !pycompat::reads_as_false(*it)) layer[key] = *it;
    }
  }
  return layer;
}

RenderPlan build_render_plan(const timeline::Timeline& timeline, const services::DocumentDatabase* db,
                             const std::optional<Json>& width, const std::optional<Json>& height,
                             const std::optional<Json>& fps) {
  const bool probing = db && width && height && fps;
  RenderPlan plan{timeline.id, timeline.revision, {}};
  for (const timeline::Track& track : timeline_render::_layer_tracks(timeline)) {
    for (const timeline::Clip& clip : track.clips) {
      auto [eligible, reason] = compositing::_classify_single_layer_for_ffmpeg_native(_clip_to_layer_dict(clip));
      std::string status = "unknown";
      if (probing && clip.source_kind == "asset" && non_empty_text(clip.source_asset_id)) {
        status = cache_status(clip, *db, *width, *height, *fps);
      }
      plan.clip_plans.push_back(ClipRenderPlan{clip.id.is_string() ? clip.id.get<std::string>() : json::dumps(clip.id),
                                               track.id.is_string() ? track.id.get<std::string>() : json::dumps(track.id),
                                               eligible, reason, status});
    }
  }
  return plan;
}

}  // namespace kovtan::render_planning
