// The timeline's audio over the joined base video. This build carries the mix's early exit: a timeline
// without a visible audio track keeps the base video's own sound, re-encoded when the quality names an audio
// bit rate or sample rate. Mixing audio tracks in is refused with a RenderError until the mixer lands.
// Thread-safety: runs on the render's calling thread; no shared state of its own.
#pragma once

#include <string>

#include "common/json.h"
#include "timeline/records.h"

namespace kovtan::timeline_render {

// The tracks that take part in the mix: kind exactly "audio", clips present, not hidden; in stored order.
std::vector<const timeline::Track*> _mix_audio_track_list(const timeline::Timeline& timeline);

// Returns the file that carries the timeline's audio: `base_video_path` itself, or "audio_retagged.mp4"
// in `temp_dir`. Never writes `output_path`. `audio_bitrate` (text) and `audio_sample_rate` (integer) are
// null when absent.
std::string _mix_audio_tracks(const timeline::Timeline& timeline, const std::string& temp_dir,
                              const std::string& base_video_path, const std::string& output_path,
                              const Json& audio_bitrate = nullptr, const Json& audio_sample_rate = nullptr);

}  // namespace kovtan::timeline_render
