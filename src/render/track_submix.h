// One audio track rendered on its own into an AAC file that starts at timeline time 0: its crossfade groups
// (crossfade_groups.h) summed, its effect chain, and, for a track with a loudness effect, two-pass loudness
// normalisation over a lossless FLAC stage. Also the two small pieces the timeline mix shares with it.
// Thread-safety: runs on the mix's thread; ffmpeg runs one after another, each waited for; no shared state
// but the probe cache.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audio/effect_planner.h"
#include "common/services.h"
#include "timeline/records.h"

namespace kovtan::timeline_render {

// With `filters` empty, returns `in_label` and appends nothing; else appends "[in]f1,f2[out]" and returns
// `out_label`.
std::string _append_chain(std::vector<std::string>& filter_parts, const std::string& in_label,
                          const std::vector<std::string>& filters, const std::string& out_label);

// Runs `cmd` (whose output is `output`) through the ffmpeg runner; on failure removes what the run left at
// `output` and throws RenderError `failure_prefix` + ffmpeg's standard error.
void _run_audio_ffmpeg(const std::vector<std::string>& cmd, const std::string& output,
                       const std::string& failure_prefix);

// True when an entry of the track's effects is a map whose "kind" is exactly "loudness".
bool _track_has_loudness(const timeline::Track& track);

// The container duration of a rendered file. Throws RenderError "Could not probe rendered segment '<path>':
// <error>" when the probe fails.
double _probe_duration(const std::string& path);

// The track's effects planned with scope "track" and `uid` for sub-graph labels, after its filter texts
// passed the check of filter_guard.h (loudness entries only lend their targets and reverb descriptors are
// replaced by the engine's own graph, so neither reaches ffmpeg as written). Throws RenderError naming the
// track for a text the engine will not run or an entry the planner cannot read.
audio::AudioPlan _plan_track_effects(const timeline::Track& track, const std::string& uid);

// Renders the track into `temp_dir`/<label_prefix>_submix.aac (AAC in the MPEG-4 container, so decoders
// start it on time) and returns that path; nullopt, with nothing run or written, when no clip has usable
// audio. Labels and file names come from `label_prefix`. `source_paths` (clip source key → local file) must
// cover every clip when given; when absent the sources are resolved through `db`. With a loudness stage the
// mix goes to <label_prefix>_submix_pre.flac, is measured, and a linear loudnorm pass writes the result.
// Throws RenderError "Track submix render failed for '<prefix>': …" or "Track loudness pass failed for
// '<prefix>': …" (the failed run's own output removed); source resolution errors pass through.
std::optional<std::string> _render_track_submix_to_file(
    const timeline::Track& track, const std::string& temp_dir, const services::DocumentDatabase& db,
    const std::string& label_prefix,
    const std::optional<std::map<std::string, std::string>>& source_paths = std::nullopt);

}  // namespace kovtan::timeline_render
