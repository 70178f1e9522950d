// The compositor's entry: classifies every layer, runs the filter-graph compositor when all of them can be
// expressed there and they number no more than kMaxFilterGraphLayers visual layers, and the frame-by-frame
// compositor otherwise, when the filter-graph path hands the call over, or when it throws (logged once on the "compositing" logger with the error). One call is served
// whole by one compositor, and composite_layers runs at most once per call: its own errors propagate.
// A failure record of the filter-graph path is returned as it is.
// The classifier: (true, nullopt) for "audio_cue" layers; otherwise the first keyframe (in list order) that
// has an ease outside linear/ease_in/ease_out/ease_in_out gives "unsupported_easing", a mask_feather_px > 0
// "feathered_mask", a mask field that differs from its counterpart "independently_keyframed_mask_geometry";
// after those, a layer with more keyframes than ffmpeg's expressions can nest (kMaxFilterGraphKeyframes)
// gives "dense_keyframes" and one with a mask of its own "masked_layer" (the filter graph draws no masks).
// Thread-safety: the classifiers are pure; the entry keeps no state between calls.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "common/json.h"
#include "compositing/composite_common.h"

namespace kovtan::compositing {

using LayerVerdict = std::pair<bool, std::optional<std::string>>;

LayerVerdict _classify_single_layer_for_ffmpeg_native(const Json& layer);
bool _classify_layers_for_ffmpeg_native(const Json& layers);

CompositeResult composite_layers_ffmpeg_native(const std::string& input_path, const std::string& output_path,
                                               const Json& layers, const CompositeOptions& options = {});

}  // namespace kovtan::compositing
