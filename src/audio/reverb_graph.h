// The reverb of an effect entry as a filter-graph fragment: the signal is split, one branch is convolved with
// a generated, decaying noise impulse response and mixed back with the dry branch. The fragment has no
// label before its first filter and none after its last, so it stands in a comma-separated chain where a
// single filter would. Pad labels carry the caller's uid, so several reverbs share one graph.
// Thread-safety: any thread. The afir option comes from ffmpeg_dialect(), asked once per process.
#pragma once

#include <string>
#include <string_view>

#include "audio/ffmpeg_dialect.h"

namespace kovtan::audio {

// The graph for a reverb descriptor ("afreeverb=room_size=R:damping=D:wet_gain=W:dry_gain=Y", found
// anywhere in the text; the default reverb's numbers when it is absent), labels suffixed with the word
// characters of `uid`, afir's option as the installed ffmpeg spells it (or as `norm` says). Throws
// std::invalid_argument when a captured number is malformed ("1.2.3", ".").
std::string build_reverb_graph(std::string_view descriptor, std::string_view uid);
std::string build_reverb_graph(std::string_view descriptor, std::string_view uid, AfirNorm norm);

// `uid` keeping only word characters (letters, digits and "_", in the Unicode sense).
std::string label_text(std::string_view uid);

}  // namespace kovtan::audio
