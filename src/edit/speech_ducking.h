// Music ducking under speech: the dialogue track's words become speech spans, and the spans one ffmpeg
// volume filter whose gain is 1.0 outside speech and the ducked gain inside, with a linear fade down at each
// span's start and back up at its end. duck_track_to_speech proposes that filter as a new effect of the music
// track; it changes nothing itself.
// Thread-safety: the span and filter builders are pure; duck_track_to_speech runs its children and the outside
// components on the caller's thread and shares no state.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/tool_result.h"
#include "timeline/records.h"

namespace kovtan::timeline_edit {

using Span = std::pair<double, double>;

// Words padded by `pad_s` on both sides (starts not below 0), sorted by start then end, and merged while a
// word starts at most `gap_merge_s` after the current span's end.
std::vector<Span> _merge_words_into_speech_spans(const std::vector<Span>& words, double pad_s,
                                                 double gap_merge_s = 0.3);

// "volume=1.0" for no spans; else "volume=eval=frame:volume=<expression>" with every comma written "\,". The
// expression nests, per span, a down ramp over the attack, an up ramp over the release (each at most half the
// span, and left out when it is not longer than 0 or would be written 0.000 long) and the hold between, 1.0
// outside. With both ramps at 0 or below: if(between(t,s,e)+…,gain,1.0).
std::string _build_ducking_volume_filter(const std::vector<Span>& speech_spans, double duck_gain,
                                         double attack_s = 0.08, double release_s = 0.25);

// Proposes the ducking filter for the audio track with `music_track_index` from the speech of the audio track
// with `dialogue_track_index`. Words come from the transcript index when it knows a clip's source file, else
// from the transcription provider after an MP3 extraction of the clip's source range into a fresh
// "zq_duck_transcribe_" folder of the process temp folder, removed before returning. Failure records for a
// missing track, a clip source that cannot be resolved, a failed extraction or transcription. Throws
// ProviderUnavailable / ComponentUnavailable when a component is missing, and passes other errors through.
ToolResult duck_track_to_speech(const timeline::Timeline& timeline, long long music_track_index,
                                long long dialogue_track_index, double duck_db = -12.0, double pad_s = 0.15,
                                const std::optional<std::string>& api_key = std::nullopt);

}  // namespace kovtan::timeline_edit
