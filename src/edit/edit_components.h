// The two outside components that timeline edit analyses call and this engine does not carry: the colour
// analysis (compare two clips' source ranges and answer a colour match record) and the transcript index
// (timed words already known for a source file). An embedding application installs each in its process-wide
// slot; an empty slot means the component is not available, and binding it throws ComponentUnavailable.
// Thread-safety: the slots are guarded by a lock; installed functions must be safe to call from the thread
// that bound them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/json.h"

namespace kovtan::edit_components {

// Raised when an analysis binds a component whose slot is empty.
class ComponentUnavailable : public Error {
 public:
  using Error::Error;
};

// compute_color_match(ref_path, ref_in_s, ref_dur_s, tgt_path, tgt_in_s, tgt_dur_s): a record with
// "success", "error" and, on success, "shadows", "mids", "highlights", "temperature", "tint".
using ColorMatchFn = std::function<Json(const std::string& ref_path, double ref_in_s, double ref_dur_s,
                                        const std::string& tgt_path, double tgt_in_s, double tgt_dur_s)>;

// get_cached_transcript_words(source_path): nullopt when the index holds no transcript for the file, else a
// list (possibly empty) of word records with "start" and "end" in seconds of the file.
using CachedWordsFn = std::function<std::optional<Json>(const std::string& source_path)>;

// Install (an empty function empties the slot); each returns the previous function.
ColorMatchFn set_color_analysis(ColorMatchFn fn);
CachedWordsFn set_transcript_index(CachedWordsFn fn);

// The installed function. Throw ComponentUnavailable when the slot is empty.
ColorMatchFn bind_color_analysis();
CachedWordsFn bind_transcript_index();

inline constexpr const char* NO_COLOR_ANALYSIS_MESSAGE =
    "Colour matching is not available: no colour-analysis component is installed";
inline constexpr const char* NO_TRANSCRIPT_INDEX_MESSAGE =
    "The transcript index is not available: no transcript-index component is installed";

}  // namespace kovtan::edit_components
