// A clip's sound as the render uses it: the filter chain of its constant speed, its own audio effects in
// stage order and its measured loudness normalisation, and the time-stretched audio of a clip with a speed
// curve, stretched in one pass that follows the curve's speed step by step into one AAC file.
// Thread-safety: any thread, for different clips at once; nothing is shared between calls. The loudness
// measurement and the ffmpeg runs start children and block the calling thread until they end.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "timeline/records.h"

namespace kovtan::timeline_render {

// The atempo text for a speed factor (a document number; an integer prints without a point): one filter
// from 0.5 to 2.0, else one 2.0 or 0.5 stage before the rest. Speeds whose rest ffmpeg would refuse (below
// 0.25, above 200) get as many further stages as keep every factor within ffmpeg's 0.5..100. Speeds of 0 and
// below are written as they are, for ffmpeg to refuse. Throws std::invalid_argument for a non-number.
std::string _atempo_chain_for_speed(const Json& speed);

// The filter that makes a clip's sound stereo, the first of every clip's audio chain on every route, so a
// source's level never depends on the route it takes: ffmpeg's fixed downmix matrix (each side its front
// channel, the centre and its surround at -3 dB, no LFE; mono at -3 dB on both sides; stereo as it is),
// never scaled down, in 32-bit float, whatever sample format the source decodes to.
std::string _stereo_downmix_filter();

// The clip's audio filter list: the stereo downmix, the atempo stage (with `include_speed`, for a set speed other than 1.0), the
// planned effects before loudness, the second-pass loudness filter (measured first over `input_args`
// through the chain so far, when those are given), then the effects after loudness. Document filter texts
// are checked first (filter_guard.h): RenderError naming the clip for a text the engine will not run.
std::vector<std::string> _clip_audio_filters(const timeline::Clip& clip, std::string_view uid,
                                             const std::optional<std::vector<std::string>>& input_args,
                                             bool include_speed);

// The speed of a curve (at least one point, stored order) at `t_s` source seconds from the in point: the
// first point's speed up to it, linear between neighbours (the first pair whose interval holds t_s), the
// last point's speed after it. A point's own speed keeps its document kind. Throws std::invalid_argument
// for an empty curve or a value that is not a number.
Json _speed_at(const std::vector<timeline::SpeedPoint>& curve, double t_s);

// Renders a speed-curve clip's audio into `temp_dir`/clip_<index>_audio.aac (AAC in an MPEG-4 container, whose
// edit list keeps the encoder's priming out of the decoded length) and returns that path. One ffmpeg child
// reads the source from the first cut on and stretches it without a break: the range is cut at the curve's
// points and into pieces of at most `sub_segment_s`, each played at the curve's speed at its middle (pieces
// that start within 10 ms of each other, or within 1/4096 of a very long range, as one step at their
// played-time average). The sound is padded with silence or cut to the time the retimed picture takes over
// the same range (the integral of 1/speed), to the sample. Numbers are written without exponents. Throws
// RenderError naming the clip when the run fails (its output is removed) and, before it, for times that are
// not finite or would need more than 100000 pieces, a curve with nothing within the source, or a speed not
// above 0; std::invalid_argument for a non-positive `sub_segment_s`.
std::string _render_ramped_speed_audio(const timeline::Clip& clip, const std::string& source_path,
                                       const std::string& temp_dir, long long index, double sub_segment_s = 0.25);

}  // namespace kovtan::timeline_render
