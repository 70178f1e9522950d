// The video side of a clip's effect list: LUT entries become lut3d filters over .cube files materialised in
// the pass's "luts" folder, audio entries are left to the audio chain, and every other entry contributes
// its document filter text once the filter guard has accepted it. `_fetch_lut_file` is the LUT fetcher.
// Thread-safety: safe from several clip workers at once; the only shared state is the pass's "luts" folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "timeline/records.h"

namespace kovtan::timeline_render {

// The clip's video filter texts in effect order (possibly none). Throws RenderError "Clip '<id>': <LUT
// message>" (the LutError nested as its cause) when a LUT cannot be materialised, and the filter guard's
// RenderError for a document text it refuses; errors of the asset library pass through unchanged.
std::vector<std::string> _clip_video_effect_filters(const timeline::Clip& clip, const std::string& temp_dir);

// A local copy of the stored LUT file `lut_key`: a file under the LUT base folder ("kovtan_luts" in the
// process temp folder), else the asset library's copy, else a public-URL download; nullopt when none can be
// had. A key that is empty, absolute, holds a ".." component or leads out of the base folder is never
// resolved (nullopt). Errors of the asset library pass through.
std::optional<std::string> _fetch_lut_file(const std::string& lut_key);

}  // namespace kovtan::timeline_render
