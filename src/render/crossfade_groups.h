// How an audio track's clips enter a filter graph: clips that touch and are joined by an audio transition
// form a crossfade group; every clip becomes one seeked ffmpeg input reading its source range (plus the
// extra source its fade-out needs) and one statement that runs its audio chain, fades it in and out where
// it crossfades, and delays it to its start on the timeline. The graph's caller then sums the labels.
// Thread-safety: pure apart from a clip's loudness measurement (a child process); run by one thread at a
// time on lists that thread owns.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "timeline/records.h"

namespace kovtan::timeline_render {

// Two clips whose end and start lie closer than this many seconds touch.
inline constexpr double AUDIO_EPS = 1e-06;

// The track's clips sorted by timeline start (stably) and cut into crossfade groups: a clip joins the group
// before it when it touches the previous clip and either of the two names an audio transition (whatever its
// length). Every clip is in exactly one group; no clips give no groups. Throws WrongKindError for a start or
// length that is not a number.
std::vector<std::vector<timeline::Clip>> _fold_audio_crossfade_pairs(const timeline::Track& track);

// The crossfade's length in seconds: the earlier clip's outgoing audio transition, else the later clip's
// incoming one, else 0.5.
double _crossfade_duration_between(const timeline::Clip& prev_clip, const timeline::Clip& cur_clip);

// "-ss" <in point> "-t" <source duration> "-i" <path>, numbers as the document holds them; nullopt without
// a path (absent or empty).
std::optional<std::vector<std::string>> _clip_input_args(const timeline::Clip& clip,
                                                         const std::optional<std::string>& source_path);

// One clip's statement "[in]<chain>[out]": the clip's audio chain (clip_audio.h, speed included, loudness
// measured over its own source range when `source_path` is given), "afade=t=in:st=0:d=<in>" and
// "afade=t=out:st=<timeline duration>:d=<out>" for crossfades above 0 (three decimals), then
// "adelay=<ms>|<ms>:all=1" so every channel starts at the clip's place. Errors of the clip chain pass through.
std::string _position_and_gain_filter(const std::string& input_label, long long delay_ms, const timeline::Clip& clip,
                                      const std::string& out_label,
                                      const std::optional<std::string>& source_path = std::nullopt,
                                      double xfade_in_s = 0.0, double xfade_out_s = 0.0);

// Appends one input (six texts) per clip of `group` to `audio_inputs` and one statement to `filter_parts`,
// numbering inputs from `input_index`. Clip labels are `label` for a group of one, else `label` + "c" + the
// position. Returns the next free input number and the clips' labels in group order. A clip whose id has no
// entry in `source_paths` (keys: _source_key) throws RenderError; earlier clips stay appended.
std::pair<int, std::vector<std::string>> _emit_audio_group(const std::vector<timeline::Clip>& group,
                                                           const std::map<std::string, std::string>& source_paths,
                                                           std::vector<std::string>& audio_inputs,
                                                           std::vector<std::string>& filter_parts, int input_index,
                                                           const std::string& label);

// The key of a clip in a source-path map: its id when that is text, else the id's quoted form (as
// _prefetch_clip_source_paths keys them).
std::string _source_key(const Json& clip_id);

// The clips of `group` whose source has an audio stream, in order. A probe that fails counts as no audio
// and is logged as a warning naming the clip.
std::vector<timeline::Clip> _audible_clips(const std::vector<timeline::Clip>& group,
                                           const std::map<std::string, std::string>& source_paths);

// "[a][b]amix=inputs=2:duration=longest:normalize=0[out]" for two or more labels, "[a]anull[out]" for one.
std::string _sum_statement(const std::vector<std::string>& labels, const std::string& out_label);

}  // namespace kovtan::timeline_render
