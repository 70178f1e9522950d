#include "render/render_timeline.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "common/json_text.h"
#include "common/log.h"
#include "common/pycompat.h"
#include "render/base_pass.h"
#include "render/overlay_pass.h"
#include "render/render_quality.h"

namespace kovtan::timeline_render {
namespace {

constexpr const char* kOperation = "render_timeline";

RenderResult failure(const RenderError& e) { return ToolResult::failure(e.what(), kOperation); }

void refuse_unmakeable_fps(const Json& fps) {
  if (!fps.is_number() || !(fps.get<double>() > kMaxRenderFps)) return;
  throw RenderError("The timeline's fps is " + json::dumps(fps) +
                    ", more frames a second than a render makes; set it to " +
                    std::to_string(static_cast<int>(kMaxRenderFps)) + " or less.");
}

bool is_picture_track(const timeline::Track& t) {
  const bool picture = t.kind == "video" || t.kind == "overlay";
  return picture && !t.clips.empty() && pycompat::reads_as_false(t.hidden);
}

bool index_before(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() < b.get<double>();
  return a < b;
}

std::string percent0(double ratio) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", ratio * 100);
  return buf;
}

std::string reasons_text(const std::vector<std::pair<std::string, long long>>& counts) {
  std::string out = "{";
  for (const auto& [reason, n] : counts) {
    if (out.size() > 1) out += ", ";
    out += pycompat::py_repr(reason) + ": " + std::to_string(n);
  }
  return out + "}";
}

// The plan only informs the log; nothing in it may stop the render.
void log_render_plan(const timeline::Timeline& tl, const services::DocumentDatabase& db, const Json& width,
                     const Json& height, const Json& fps, const RenderPasses& passes) {
  auto logger = log::get("timeline_render");
  try {
    render_planning::RenderPlan plan =
        passes.plan ? passes.plan(tl, &db, width, height, fps)
                    : render_planning::build_render_plan(tl, &db, width, height, fps);
    if (plan.total_layer_clips() != 0) logger->info("{}", _plan_log_line(plan));
  } catch (const std::exception& e) {
    logger->error("render_planning.build_render_plan failed — continuing without a plan\n{}", e.what());
  } catch (...) {
    logger->error("render_planning.build_render_plan failed — continuing without a plan");
  }
}

std::string output_path_for(const timeline::Timeline& tl, const std::optional<std::string>& output_path) {
  if (output_path) return *output_path;
  std::optional<std::string> job_id;
  if (tl.job_id.is_string()) job_id = tl.job_id.get<std::string>();
  return services::output_storage()->get_output_path(job_id);
}

}  // namespace

std::vector<timeline::Track> _picture_tracks(const timeline::Timeline& timeline) {
  std::vector<timeline::Track> kept;
  for (const auto& t : timeline.tracks) {
    if (is_picture_track(t)) kept.push_back(t);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const timeline::Track& a, const timeline::Track& b) { return index_before(a.index, b.index); });
  return kept;
}

std::vector<timeline::Track> _layer_tracks(const timeline::Timeline& timeline) {
  std::vector<timeline::Track> tracks = _picture_tracks(timeline);
  if (!tracks.empty()) tracks.erase(tracks.begin());
  return tracks;
}

std::string _plan_log_line(const render_planning::RenderPlan& plan) {
  return "render_plan: timeline=" + json_text::value_text(plan.timeline_id) +
         " revision=" + json_text::value_text(plan.timeline_revision) +
         " layer_clips=" + std::to_string(plan.total_layer_clips()) +
         " fast_path=" + std::to_string(plan.fast_path_clip_count()) + "/" +
         std::to_string(plan.total_layer_clips()) + " (" + percent0(plan.fast_path_ratio()) + "%)" +
         " cache=" + std::to_string(plan.cache_hit_clip_count()) + "/" +
         std::to_string(plan.cache_checked_clip_count()) + " checked (" + percent0(plan.cache_hit_ratio()) +
         "% hit) reject_reasons=" + reasons_text(plan.reject_reason_counts());
}

RenderResult render_timeline(const timeline::Timeline& timeline, const std::optional<std::string>& output_path,
                             const Json& quality, const RenderPasses& passes) {
  const std::shared_ptr<services::DocumentDatabase> db = services::get_sync_db();
  std::string out = output_path_for(timeline, output_path);

  ResolvedQuality q;
  try {
    q = _fit_quality_to_timeline(_resolve_quality(quality), timeline.width, timeline.height);
  } catch (const RenderError& e) {
    return failure(e);
  }
  const Json width = pycompat::py_or(q.width, timeline.width);
  const Json height = pycompat::py_or(q.height, timeline.height);
  const Json fps = pycompat::py_or(q.fps, timeline.fps);

  try {
    refuse_unmakeable_fps(fps);
  } catch (const RenderError& e) {
    return failure(e);
  }
  log_render_plan(timeline, *db, width, height, fps, passes);

  const std::vector<timeline::Track> layers = _layer_tracks(timeline);
  try {
    // A layer this build cannot draw would only fail after the whole base render: say so first.
    if (!layers.empty() && !passes.layers) _refuse_undrawable_layers(layers);
    if (passes.base) {
      passes.base(timeline, *db, out, q.width, q.height, q.fps, q.audio_bitrate, q.audio_sample_rate);
    } else {
      render_timeline_base(timeline, *db, out, q.width, q.height, q.fps, q.audio_bitrate, q.audio_sample_rate);
    }
    if (!layers.empty()) {
      out = passes.layers ? passes.layers(layers, out, *db, timeline, width, height, fps)
                          : _apply_layer_tracks(layers, out, *db, timeline, width, height, fps);
    }
  } catch (const RenderError& e) {
    return failure(e);
  }
  RenderResult result = ToolResult::ok();
  result.set_operation(kOperation);
  result.set("output_path", out);
  return result;
}

}  // namespace kovtan::timeline_render
