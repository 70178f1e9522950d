// EQ automation of an audio track: timed points, each naming the equaliser bands in force from its time on,
// applied to the track's submix as a stepped EQ. The submix is cut into pieces of at most 0.4 s with every
// point time a cut, each piece equalised with the bands in force at its middle, and the pieces joined and
// encoded once. Thread-safety: runs on the mix's thread; ffmpeg runs one after another; nothing shared.
#pragma once

#include <string>
#include <vector>

#include "audio/eq_bands.h"
#include "common/json.h"

namespace kovtan::timeline_render {

using audio::EqBand;

// One point of a track's `eq_automation`: `t_s` (timeline seconds, which are also the submix's seconds)
// and `bands`, a list of EqBand maps (absent or null: no EQ). Other keys are ignored.
struct EqAutomationPoint {
  double t_s = 0.0;
  Json bands = Json::array();

  // Throws std::invalid_argument for a point that is not a map, has no finite number `t_s`, or whose
  // `bands` is neither null nor a list.
  static EqAutomationPoint from_json(const Json& point);

  bool operator==(const EqAutomationPoint&) const = default;
};

// The bands in force at `t_s`: those of the last point in list order whose time is at most t_s + 1e-09,
// else those of the first point (before every point time). Throws std::invalid_argument for an empty list.
const Json& _eq_bands_at(const std::vector<EqAutomationPoint>& eq_automation, double t_s);

// Applies `eq_automation` (the track's list, at least one point) to the submix file over `track_duration_s`
// seconds and returns `temp_dir`/<label>_eq_automated.aac (AAC in the MPEG-4 container). The cuts are 0,
// the duration and every point time within [0, duration]; each segment between cuts falls into
// ceil(length / sub_segment_s) equal pieces. The submix is decoded once to <label>_eq_source.wav so every
// piece starts sample-exactly (AAC decoded from a seek point garbles its first frame); pieces are
// <label>_eq_sub_<j>.wav (32-bit float PCM, so the join adds no per-piece encoder delay), listed in
// <label>_eq_concat.txt. Every chain is built before the first run: a point or band that cannot be used
// throws RenderError naming the label, as do a failed piece ("EQ-automated sub-segment <j> failed for track
// submix '<label>': …"), a failed join ("EQ-automated concat failed for track submix '<label>': …", also for
// a duration with no piece) and a duration needing over 100000 pieces. A failed run's own output is removed.
std::string _render_eq_automated_track_submix(const std::string& track_submix_path, const Json& eq_automation,
                                              double track_duration_s, const std::string& temp_dir,
                                              const std::string& label, double sub_segment_s = 0.4);

}  // namespace kovtan::timeline_render
