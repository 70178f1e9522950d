// A clip with a speed curve as one segment: a video-only encode retimed along the curve onto the output's
// frame grid by the frame rule, then, when the segment carries audio, the audio re-timed along the same curve and muxed beside the copied
// video with the clip's audio effects. Same names, containers and frame as a constant-speed segment.
// Thread-safety: safe from several workers at once; calls share only `temp_dir`, names distinct by index.
#pragma once

#include <string>

#include "common/json.h"
#include "timeline/records.h"

namespace kovtan::timeline_render {

// Returns the segment path ("clip_<index>.mp4", or ".mov" with `preserve_alpha`); with audio the video-only
// file "clip_<index>_video_only.<ext>" stays beside it. The picture comes out at the output rate `fps` (a
// number), each frame the one the frame rule picks at the curve's local speed (speed_expr.h). Throws RenderError naming the clip for a curve that
// cannot be played (no points, a point without a number, a speed of 0 or below), before any child starts,
// and for a failed encode or mux (with ffmpeg's standard error). The clip's constant `speed` is not read.
std::string _render_ramped_clip_to_temp(const timeline::Clip& clip, const std::string& source_path,
                                        const std::string& temp_dir, int index, bool has_audio, int width, int height,
                                        const Json& fps, bool preserve_alpha = false);

}  // namespace kovtan::timeline_render
