// The overlay pass, which composites every layer track over the base render. render_timeline asks
// `_refuse_undrawable_layers` before the base pass, so a layer this build cannot draw fails the render before
// anything is encoded.
// Thread-safety: runs on the render driver's thread; the pass runs its own worker pool.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/services.h"
#include "timeline/records.h"

namespace kovtan::timeline_render {

// Throws RenderError for the first clip of the layer tracks whose layer this build cannot draw, a scene
// layer: "Scene layers are not supported by this build of the engine — remove clip 'c1' to render this
// timeline on this computer". Text, shape, mask and audio-cue layers are all drawn.
void _refuse_undrawable_layers(const std::vector<timeline::Track>& layer_tracks);

// The overlay layers of the layer tracks, in track and clip order: asset clips as "video" layers whose
// `source` is `segment_of(job index, clip)`, text, shape and scene clips with their resolved generator keys.
std::vector<Json> _build_layers(const std::vector<timeline::Track>& layer_tracks,
                                const std::function<std::string(std::size_t, const timeline::Clip&)>& segment_of);

// Composites `layer_tracks` (lowest first) over the finished base render at `base_output_path`, replaces that
// file with the composite and returns its path. `width`, `height` and `fps` fall back to the timeline's when
// null or 0. Layer tracks without a drawable clip leave the base as it is. Throws RenderError "Overlay
// compositing failed: ..." when the compositor fails, and the clip encoders' errors unchanged.
std::string _apply_layer_tracks(const std::vector<timeline::Track>& layer_tracks, const std::string& base_output_path,
                                const services::DocumentDatabase& db, const timeline::Timeline& timeline,
                                const Json& width = nullptr, const Json& height = nullptr,
                                const Json& fps = nullptr);

}  // namespace kovtan::timeline_render
