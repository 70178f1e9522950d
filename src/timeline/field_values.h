// Reading values that the timeline records hold as the document gave them: numbers for arithmetic (whatever
// their kind, integer or real) and any value as it appears inside a user-facing message.
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"

namespace kovtan::timeline {

// A document field as text: "" when it is missing or reads as false, otherwise its plain form
// (json_text::value_text).
std::string field_text(const Json& doc, const char* key);

// "Clip 'c1'" for a clip id, the owner named in messages about a clip's values.
std::string clip_owner(const Json& clip_id);

// The number a clip's field holds, as a double for arithmetic. Throws WrongKindError naming the clip and
// `field` when the value is not a number (booleans, text and null included).
double real_of(const Json& value, const Json& clip_id, std::string_view field);

}  // namespace kovtan::timeline
