// Clip audio fades: the afade text of a fade-in and a fade-out for a clip of known length (both shrunk in
// proportion when together longer than the clip), the fade effect entry that editing tools store, reading
// the fade back from an entry (its params first, else its filter text), and spreading a clip's fades over
// consecutive pieces of that clip.
// Thread-safety: pure functions over a constant table; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace kovtan::audio {

struct FadeCurve {
  std::string_view name;    // as the timeline document writes it
  std::string_view ffmpeg;  // afade's curve
};

// Document curve names and afade's curves; any other name plays as "tri" and is stored as "linear".
inline constexpr std::array<FadeCurve, 3> FADE_CURVES = {{
    {"linear", "tri"},
    {"equal_power", "qsin"},
    {"s_curve", "hsin"},
}};

// What a fade entry describes: seconds of fade-in and fade-out, and the document curve name.
struct FadeParams {
  double fade_in_s = 0.0;
  double fade_out_s = 0.0;
  std::string curve = "linear";

  bool operator==(const FadeParams&) const = default;
};

// "afade=t=in:st=0:d=…:curve=…" and/or "afade=t=out:st=…:d=…:curve=…" joined by ","; nullopt when there is
// nothing to fade. Times are written to the microsecond with at least three decimals ("0.500", "0.0004",
// "1.666667"); a fade that rounds to no length there is left out. A fade-out needs a positive clip duration
// to be placed.
std::optional<std::string> build_fade_filter(std::optional<double> fade_in_s = 0.0,
                                             std::optional<double> fade_out_s = 0.0,
                                             std::optional<double> clip_duration_s = std::nullopt,
                                             std::string_view curve = "linear");

// {"kind": "audio", "tag": "fade", "filter": …, "params": {fade_in_s, fade_out_s, curve}}; the params hold
// the requested seconds (rounded to 3 decimals), the filter the lengths fitted to the clip ("anull" when it
// has none). nullopt when neither fade is longer than 0.
std::optional<Json> fade_effect_entry(std::optional<double> fade_in_s, std::optional<double> fade_out_s,
                                      std::optional<double> clip_duration_s, std::string_view curve = "linear");

// The fade of an entry: from a non-empty `params` object, else read from the afade texts of `filter` (the
// curve is then "linear"). Throws std::invalid_argument when a value cannot be read as a number.
FadeParams fade_params_of(const Json& entry);

// `pieces` lists of entries: the fade-in of each fade entry stays with the first piece, the fade-out with
// the last (kept in params only, to be placed once the piece's length is known); other elements go into
// every list unchanged. Empty when `pieces` <= 0.
std::vector<Json> split_fade_effects(const Json& effects, long long pieces);

}  // namespace kovtan::audio
