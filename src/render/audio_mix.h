// The timeline's final sound over the joined base video: every visible audio track with clips is mixed with
// the base video's own audio in one ffmpeg graph, summed at full level and limited to -1 dBFS; the video
// stream is copied. A track reaches the graph by one of three routes: its clips directly (one crossfade
// group or one clip, no loudness effect), a submix file of its own (several groups, or a loudness effect),
// or that submix equalised over time (EQ automation). Without a track that takes part the base video is
// handed back, re-encoded only when the quality names an audio bit rate or sample rate.
// Thread-safety: runs on the render's thread; source resolution uses a pool of its own; ffmpeg runs one
// after another. Files go to `temp_dir` and stay there for the caller to remove.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "common/services.h"
#include "timeline/records.h"

namespace kovtan::timeline_render {

// A track that forms more crossfade groups than this is rendered to a submix file first.
inline constexpr std::size_t MATERIALIZE_THRESHOLD_GROUPS = 1;

// The tracks that take part in the mix: kind exactly "audio", clips present, not hidden; in stored order.
std::vector<const timeline::Track*> _mix_audio_track_list(const timeline::Timeline& timeline);

// Returns the file that carries the timeline's audio: `base_video_path` itself, "audio_retagged.mp4" (no
// track yields sound, quality values given) or "audio_mixed.mp4" in `temp_dir`. `output_path` is not used
// (the caller copies the result there); `db` resolves clip sources. `audio_bitrate` (text) and
// `audio_sample_rate` (whole Hz) are null when absent. The mixed file keeps the base video's whole picture:
// its audio is padded with silence and cut at the picture's probed length (without one, padded and ended
// with the picture by -shortest).
// Throws RenderError "Audio quality re-encode failed: …" or "Audio mix failed: …" for its own runs; source
// resolution, effect check and submix errors pass through unchanged. Clips whose source has no audio stream
// (or cannot be probed, logged as a warning) are left out.
std::string _mix_audio_tracks(const timeline::Timeline& timeline, const std::string& temp_dir,
                              const std::string& base_video_path, const std::string& output_path,
                              const services::DocumentDatabase& db, const Json& audio_bitrate = nullptr,
                              const Json& audio_sample_rate = nullptr);

}  // namespace kovtan::timeline_render
