// The frame-by-frame compositor: decodes the base and every video or image layer to raw RGBA frames (a still
// picture once, its decoder closed after its one frame, which every layer of that picture file shares; the
// media layers are probed side by side), draws each output frame with the layer step over
// the layers that show on it (text and shape layers through the drawer; a static layer's bitmap is kept only
// until its last frame), and pipes RGB frames into one libx264/AAC encoder whose audio is the base's own,
// the synthesised cues, or both mixed. The output keeps the base's size, rate and frame count
// (round-half-even of duration x fps, at least 1).
// Returns a CompositeResult with operation "composite_layers": failures "Could not probe base video",
// "No layers provided", "Failed to extract base video frames", "Layer <i>: source not found: <source>",
// "Encode failed: <why the encoder failed, tools::child_failure_text>" (also when it dies mid-stream).
// Other errors (decoders, drawing, cue synthesis, a scene layer, the encoder's 120 s wait) propagate.
// Every stream, decoder, encoder and the "composite_*" temporary folder are gone when it returns or throws.
// Thread-safety: one call per thread; calls share nothing.
#pragma once

#include <string>

#include "common/json.h"
#include "compositing/composite_common.h"

namespace kovtan::compositing {

CompositeResult composite_layers(const std::string& input_path, const std::string& output_path, const Json& layers,
                                 const CompositeOptions& options = {});

// The encoder's argument list (32 entries without cues, 34 with cues over a base without sound, 36 with cues
// mixed into the base's sound) for a W x H base at `fps`. `picture_s` is the length of the frames written
// (their count / fps): the mix of the base's sound with the cues lasts exactly that long.
std::vector<std::string> frame_encoder_args(const std::string& input_path, const std::string& output_path, int W,
                                            int H, double fps, const std::optional<std::string>& cue_wav,
                                            bool base_has_audio, double picture_s);

// Output frames of a base: max(1, round-half-even(duration x fps)).
long long base_frame_count(double duration_s, double fps);

// Whether a text or shape layer draws the same bitmap on every frame: its keyframe scales (1.0 when absent)
// take at most one value and, for text, none of `words`, `animation_in`, `animation_out` is set.
bool static_eligible(const Json& layer, const std::string& type, const Json& keyframes);

}  // namespace kovtan::compositing
