// The overlay pass: every asset clip of the layer tracks is encoded into a segment (alpha kept where the
// asset has it) on the clip worker pool, every clip becomes a layer, and the compositor draws them over the
// base render, which the composite then replaces.
#include <filesystem>
#include <memory>

#include "audio/audio_synth.h"
#include "common/errors.h"
#include "common/fsutil.h"
#include "common/log.h"
#include "common/pool.h"
#include "common/pycompat.h"
#include "compositing/compositor_entry.h"
#include "compositing/layer_drawing.h"
#include "render/asset_kind.h"
#include "render/base_pass.h"
#include "render/clip_encode.h"
#include "render/clip_sources.h"
#include "render/overlay_pass.h"
#include "render/render_cache.h"

namespace kovtan::timeline_render {

namespace {

namespace fs = std::filesystem;

bool non_empty_text(const Json& v) { return v.is_string() && !v.get<std::string>().empty(); }
bool has_items(const Json& v) { return (v.is_array() || v.is_object()) && !v.empty(); }

std::string id_text(const Json& id) { return id.is_string() ? id.get<std::string>() : json::dumps(id); }

bool is_asset_layer(const timeline::Clip& clip) {
  return clip.source_kind == "asset" && non_empty_text(clip.source_asset_id);
}

bool is_generative_layer(const timeline::Clip& clip) {
  return (clip.source_kind == "text" || clip.source_kind == "shape" || clip.source_kind == "react_scene") &&
         has_items(clip.generator);
}

// The resolved generator keys of a generative clip; a generator may change the layer's type and timing,
// but never gives it a file to decode.
Json generator_keys(const timeline::Clip& clip) {
  Json keys = services::generator_resolver()->resolve_generator_for_clip(clip.generator);
  if (!keys.is_object()) throw RenderError("A clip's generator did not resolve to layer settings");
  keys.erase("source");
  keys.erase("in_point_s");
  return keys;
}

// The mask shape a clip asks for ("none" when its mask map has no shape), or nullopt without a mask.
std::optional<Json> mask_shape(const timeline::Clip& clip) {
  if (!has_items(clip.mask) || !clip.mask.is_object()) return std::nullopt;
  return clip.mask.contains("shape") ? clip.mask.at("shape") : Json("none");
}

int whole_pixels(const Json& v) {
  auto n = v.is_number() ? pycompat::to_int(v) : std::nullopt;
  if (!n || *n <= 0 || *n > 1'000'000) throw RenderError("The render size " + json::dumps(v) + " is not usable");
  return static_cast<int>(*n);
}

struct PassContext {
  const services::DocumentDatabase& db;
  Json width, height, fps;
  std::string tmpdir;
  SharedStills* stills = nullptr;  // the pass's still frames, shared by clips that show one picture alike
};

std::string render_layer_asset(const PassContext& ctx, std::size_t index, const timeline::Clip& clip) {
  auto logger = log::get("timeline_render");
  const bool is_image = _asset_kind(ctx.db, clip.source_asset_id) == "image";
  std::optional<std::string> source;
  if (_asset_is_quicktime(ctx.db, clip.source_asset_id)) source = _clip_source_path(clip, ctx.db);
  const bool preserve_alpha = _layer_preserve_alpha(ctx.db, clip, source);
  const std::string video_ext = preserve_alpha ? ".mov" : ".mp4";
  // An image is kept as one frame where it can be (see _render_still_frame_to_temp), else as a video.
  std::vector<std::string> exts{video_ext};
  if (is_image) exts.insert(exts.begin(), ".png");
  std::optional<std::string> hash;
  try {
    const std::optional<std::string> etag = _asset_content_etag(ctx.db, clip.source_asset_id);
    timeline::ContentHashArgs args;
    args.width = ctx.width;
    args.height = ctx.height;
    args.fps = ctx.fps;
    args.asset_content_key =
        etag.value_or("None") + ":preserve_alpha=" + (preserve_alpha ? "True" : "False") + kSegmentTimingKey;
    hash = clip.content_hash(args);
    for (const std::string& ext : exts) {
      const std::string target = (fs::path(ctx.tmpdir) / ("clip_" + std::to_string(index) + "_cached" + ext)).string();
      if (render_cache::fetch_cached_segment(*hash, target, ext)) return target;
    }
  } catch (const std::exception& e) {
    logger->error("render_cache lookup failed for clip {} — rendering normally\n{}", id_text(clip.id), e.what());
  }
  if (!source || source->empty()) source = _clip_source_path(clip, ctx.db);
  if (!is_image) _require_picture(clip, *source);
  const int width = whole_pixels(ctx.width), height = whole_pixels(ctx.height);
  std::optional<std::string> still;
  if (is_image) {
    still = _render_still_frame_to_temp(clip, *source, ctx.tmpdir, static_cast<int>(index), width, height,
                                        preserve_alpha, ctx.stills);
  }
  const std::string segment = still ? *still
                                    : _render_clip_to_temp(clip, *source, ctx.tmpdir, static_cast<int>(index), false,
                                                           width, height, is_image, ctx.fps, preserve_alpha);
  if (hash) {
    try {
      const std::string ext = still ? ".png" : video_ext;
      render_cache::put_cached_segment(*hash, segment, ext,
                                       still ? "image/png" : preserve_alpha ? "video/quicktime" : "video/mp4");
    } catch (const std::exception& e) {
      logger->error("render_cache put failed for clip {} — continuing (render itself succeeded)\n{}",
                    id_text(clip.id), e.what());
    }
  }
  return segment;
}

[[noreturn]] void refuse(const char* what, const timeline::Clip& clip) {
  throw RenderError(std::string(what) + " are not supported by this build of the engine — remove clip " +
                    pycompat::py_repr(id_text(clip.id)) +
                    " to render this timeline on this computer");
}

}  // namespace

void _refuse_undrawable_layers(const std::vector<timeline::Track>& layer_tracks) {
  for (const timeline::Track& track : layer_tracks) {
    for (const timeline::Clip& clip : track.clips) {
      const bool asset = is_asset_layer(clip);
      if (!asset && !is_generative_layer(clip)) continue;
      std::string type = asset ? "video" : clip.source_kind.get<std::string>();
      if (!asset && clip.generator.is_object()) {
        auto it = clip.generator.find("type");
        if (it != clip.generator.end() && it->is_string()) type = it->get<std::string>();
      }
      if (type == "react_scene") refuse("Scene layers", clip);
    }
  }
}

std::vector<Json> _build_layers(const std::vector<timeline::Track>& layer_tracks,
                                const std::function<std::string(std::size_t, const timeline::Clip&)>& segment_of) {
  std::vector<Json> layers;
  std::size_t job = 0;
  for (const timeline::Track& track : layer_tracks) {
    for (const timeline::Clip& clip : track.clips) {
      const bool asset = is_asset_layer(clip);
      if (!asset && !is_generative_layer(clip)) continue;
      Json layer = {{"start_time", clip.timeline_start_s}, {"end_time", clip.timeline_end_s()}};
      if (clip.keyframes.is_array() && !clip.keyframes.empty()) layer["keyframes"] = clip.keyframes;
      if (auto shape = mask_shape(clip)) {
        layer["mask"] = *shape;
        layer["radius_px"] = clip.mask.contains("radius_px") ? clip.mask.at("radius_px") : Json(0);
      }
      if (asset) {
        layer["type"] = "video";
        layer["source"] = segment_of(job++, clip);
        layer["in_point_s"] = 0.0;
      } else {
        layer["type"] = clip.source_kind;
        const Json keys = generator_keys(clip);
        for (const auto& [key, value] : keys.items()) layer[key] = value;
      }
      layers.push_back(std::move(layer));
    }
  }
  return layers;
}

std::string _apply_layer_tracks(const std::vector<timeline::Track>& layer_tracks, const std::string& base_output_path,
                                const services::DocumentDatabase& db, const timeline::Timeline& timeline,
                                const Json& width, const Json& height, const Json& fps) {
  const fsutil::ScopedDir folder("zq_timeline_overlay_");
  SharedStills stills;
  // The caller's figures unless absent or 0, else the timeline's; the number kind is kept for the content hash.
  PassContext ctx{db, pycompat::py_or(width, timeline.width), pycompat::py_or(height, timeline.height),
                  pycompat::py_or(fps, timeline.fps), folder.path(), &stills};

  std::vector<const timeline::Clip*> jobs;
  for (const timeline::Track& track : layer_tracks) {
    for (const timeline::Clip& clip : track.clips) {
      if (is_asset_layer(clip)) jobs.push_back(&clip);
    }
  }
  std::vector<std::string> segments;
  if (!jobs.empty()) {
    std::vector<std::function<std::string()>> tasks;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      tasks.push_back([&ctx, i, clip = jobs[i]] { return render_layer_asset(ctx, i, *clip); });
    }
    segments = pool::run_ordered(_parallel_clip_workers(jobs.size()), std::move(tasks));
  }
  std::vector<Json> list =
      _build_layers(layer_tracks, [&segments](std::size_t job, const timeline::Clip&) { return segments.at(job); });
  // Layer tracks with nothing drawable leave the base render as it is.
  if (list.empty()) return base_output_path;
  Json layers = Json::array();
  for (auto& l : list) layers.push_back(std::move(l));
  const std::string overlaid = (fs::path(ctx.tmpdir) / "overlaid.mp4").string();
  ToolResult result = compositing::composite_layers_ffmpeg_native(base_output_path, overlaid, layers);
  if (!result.success()) {
    throw RenderError("Overlay compositing failed: " + result.error().value_or(""));
  }
  fsutil::deliver(overlaid, base_output_path);
  return base_output_path;
}

}  // namespace kovtan::timeline_render
