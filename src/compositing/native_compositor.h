// The filter-graph compositor: the base, every video layer (seeked to its window) and every text or shape
// layer (pre-rendered frames through a named pipe) are inputs of one ffmpeg run whose single filter graph
// places, scales, turns and fades each layer with keyframe expressions; audio-cue layers become one WAV
// input mixed over the base audio. Operation "composite_layers_ffmpeg_native".
// A layer is enabled on the frames layer_timing's shown_frames gives it; a still picture (a video layer whose
// source probes as an image) is read once; when it looks the same on every frame (still_is_frame_invariant)
// its one frame is filtered once and held by the overlay, otherwise it is repeated for its window.
// Returns nullopt when the call must be composited frame by frame instead (a visual layer of another type,
// a layer shorter than a frame, no visual layer at all, or text and shape frames beyond the in-memory budget); the caller runs
// composite_layers then, outside its own guard. Failure records: "Could not probe base video", "Encode
// failed: <last 1500 characters of stderr>", the writers' "Layer <i> FIFO writer failed: ..." joined by "; ".
// Throws for everything else (a video layer without `source`, drawing errors, a run whose output has not
// grown for options.stall_limit_s: killed first, then kovtan::TimeoutError). ffmpeg is always reaped, pipe
// writers it never reached are released, and the "composite_ffmpeg_native_*" folder is removed.
// Thread-safety: one call per thread; calls share nothing.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "compositing/composite_common.h"

namespace kovtan::compositing {

std::optional<CompositeResult> _composite_layers_ffmpeg_native_impl(const std::string& input_path,
                                                                    const std::string& output_path,
                                                                    const Json& layers,
                                                                    const CompositeOptions& options = {});

// How a video layer's frames reach the base's frame grid (see layer_timing.h): the conform's filters, ending
// with a cut after the last base frame (a layer frame later than it would make the overlay add a frame past
// the base's end), and the time of the output frame that shows the layer's first frame.
struct VideoLayerTiming {
  std::string conform;
  double first_frame_s = 0.0;
};

// The timing of a layer starting at `l_start` on a base of `base_frames` frames at `rate` (`grid_fps` as a
// number), from a source of `source_fps` frames per second (0 when it states none).
VideoLayerTiming video_layer_timing(double l_start, const std::string& rate, double grid_fps, double source_fps,
                                    long long base_frames);

// The chain part of one video layer (li, window, keyframes, the source's size, its timing) over `prev_label`.
std::string video_layer_chain(long long li, double l_start, double l_end, const Json& keyframes, double fps,
                              long long src_w, long long src_h, const std::string& prev_label,
                              const VideoLayerTiming& timing);

// Whether a still picture drawn with these keyframes looks the same on every frame: one scale, no turn and
// an opacity that never changes (its position may move: the overlay places it anew on each frame).
bool still_is_frame_invariant(const Json& keyframes, double fps);

// The scale text of a video layer: the one value (as written) when every keyframe's scale rounds to it at
// 6 decimals, else the compiled expression; `per_frame` tells whether ":eval=frame" is needed.
std::string video_scale_text(const Json& keyframes, const std::string& local_t, bool& per_frame);

}  // namespace kovtan::compositing
