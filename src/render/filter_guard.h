// The guard on effect filter texts that come from a project document. A text is accepted only when it is a
// plain filter chain (no "[", "]" or ";") whose filters are all ones the engine's own effect builders write,
// and none of whose options (named or given by position) reads or writes a file. The text is split the way
// ffmpeg splits a filter graph, quotes and backslash escapes at both of its levels included, so an option
// cannot be smuggled past the check. Filter texts the engine builds itself are not subject to it.
// Thread-safety: pure functions over constant tables; any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"

namespace kovtan::timeline_render {

// Names of the filters an effect text may use: the audio effects and colour effects the engine writes.
bool is_effect_filter_name(std::string_view name);

// Throws RenderError naming the clip (`clip_id` as the document holds it) when `text` is not an acceptable
// effect filter text.
void check_effect_filter_text(std::string_view text, const Json& clip_id);

// The same check with the message's subject given whole ("Track 'music'").
void check_effect_filter_text_of(std::string_view text, const std::string& owner);

}  // namespace kovtan::timeline_render
