// The track join: the base track's clip segments become one H.264 file in a single ffmpeg run. Each segment
// is conformed to the render rate and cut or padded to exactly its frame slot, black frames fill the gaps
// and the lead, transitions between neighbours become xfade / acrossfade, and the audio (when any segment
// has it) is 48000 Hz stereo and exactly as long as the picture. Thread-safety: no shared state beyond the
// probe cache; each call starts and waits for one ffmpeg child on the calling thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "timeline/records.h"

namespace kovtan::timeline_render {

// The sound of every export, whatever its sources hold: 48000 Hz stereo.
inline constexpr const char* kExportAudioFormat = "aformat=sample_rates=48000:channel_layouts=stereo";

// Transition kind (matched exactly, case counts) -> ffmpeg xfade transition. Any other kind gives "fade";
// "cut" is listed for completeness but never looked up, because a cut is a hard join.
extern const std::map<std::string, std::string> _XFADE_KIND_MAP;

// The xfade transition for a transition kind (a non-text kind gives "fade").
std::string _xfade_name(const Json& kind);

// The ffmpeg command of the join, without running anything: the argument list from "ffmpeg" to
// `output_path`. `has_audio[i]` says whether segment i carries an audio stream. Same preconditions and
// errors as _concat_single_pass_with_transitions, minus the probes.
std::vector<std::string> _join_command(const std::vector<std::string>& clip_paths,
                                       const std::vector<timeline::Clip>& clips, const std::vector<bool>& has_audio,
                                       const std::string& output_path, const Json& fps,
                                       std::optional<double> timeline_origin_s = std::nullopt);

// Joins `clip_paths` (one segment per clip, same order as `clips`, which is ordered by timeline_start_s)
// into `output_path` at `fps` frames per second (a positive number, normally an integer). With
// `timeline_origin_s` the output starts at that timeline time (black lead before the first clip); without
// it, at the first clip. Each segment is probed for an audio stream, unless `segment_has_audio` says
// already (one flag per segment, from whoever wrote them). Throws RenderError "Track conform/transition
// render failed: " + ffmpeg's standard error when ffmpeg fails, RenderError naming the clip when a segment
// cannot be probed (before ffmpeg runs), std::invalid_argument for no clips, lists of different lengths or
// an fps that is not a positive number.
void _concat_single_pass_with_transitions(const std::vector<std::string>& clip_paths,
                                          const std::vector<timeline::Clip>& clips, const std::string& output_path,
                                          const Json& fps, std::optional<double> timeline_origin_s = std::nullopt,
                                          const std::vector<bool>* segment_has_audio = nullptr);

// The render driver's entry: `temp_dir` is accepted and not used; otherwise as above.
void _concat_with_transitions(const std::vector<std::string>& clip_paths, const std::vector<timeline::Clip>& clips,
                              const std::string& temp_dir, const std::string& output_path, const Json& fps,
                              std::optional<double> timeline_origin_s = std::nullopt,
                              const std::vector<bool>* segment_has_audio = nullptr);

}  // namespace kovtan::timeline_render
