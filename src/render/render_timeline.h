// The render pipeline's one entry: resolves the output quality, logs the render plan, renders the base track
// (the lowest visible video or overlay track, with the timeline's audio) into the output file, composites every
// higher visible picture track over it, and reports the outcome as a RenderResult. A RenderError of the
// quality or of the passes becomes a failure result carrying its sentence; every other error propagates.
// Thread-safety: runs on the caller's thread and keeps no state; the passes run their own worker pools.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "common/services.h"
#include "common/tool_result.h"
#include "render/render_plan.h"
#include "timeline/records.h"

namespace kovtan::timeline_render {

using kovtan::RenderError;

// The highest frame rate a render makes. Far beyond any display or camera, a rate like 1,000,000 would make
// a million frames for every second of the timeline and hold the job for hours before failing.
inline constexpr double kMaxRenderFps = 240;

// {"success", "error", "operation": "render_timeline", "output_path" (on success only)}, in this order.
using RenderResult = ToolResult;

// The stages render_timeline drives. An empty member means the real one (render_timeline_base,
// _apply_layer_tracks, render_planning::build_render_plan); tests put their own in to see what is handed on.
struct RenderPasses {
  std::function<void(const timeline::Timeline& timeline, const services::DocumentDatabase& db,
                     const std::string& output_path, const Json& width, const Json& height, const Json& fps,
                     const Json& audio_bitrate, const Json& audio_sample_rate)>
      base;
  std::function<std::string(const std::vector<timeline::Track>& layer_tracks, const std::string& base_output_path,
                            const services::DocumentDatabase& db, const timeline::Timeline& timeline,
                            const Json& width, const Json& height, const Json& fps)>
      layers;
  std::function<render_planning::RenderPlan(const timeline::Timeline& timeline, const services::DocumentDatabase* db,
                                            const std::optional<Json>& width, const std::optional<Json>& height,
                                            const std::optional<Json>& fps)>
      plan;
};

// Renders `timeline` into `output_path` (when absent, the installed output storage names the path; in the
// engine that refuses with CapsuleAccessError). `quality` is the capsule's choice as it came (null: the
// timeline's own size and rate). The document database is taken from the service registry once, up front.
RenderResult render_timeline(const timeline::Timeline& timeline,
                             const std::optional<std::string>& output_path = std::nullopt,
                             const Json& quality = nullptr, const RenderPasses& passes = {});

// The visible picture tracks (kind "video" or "overlay", with clips, not hidden) in timeline order, stably
// sorted by `index`: the first is the base track, the others are the layer tracks, lowest first.
std::vector<timeline::Track> _picture_tracks(const timeline::Timeline& timeline);
// _picture_tracks without the base track.
std::vector<timeline::Track> _layer_tracks(const timeline::Timeline& timeline);

// The plan's log line, as it goes to the "timeline_render" logger at info level.
std::string _plan_log_line(const render_planning::RenderPlan& plan);

}  // namespace kovtan::timeline_render
