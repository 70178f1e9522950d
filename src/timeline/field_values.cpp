#include "timeline/field_values.h"

#include "common/json_text.h"
#include "common/pycompat.h"
#include "timeline/errors.h"

namespace kovtan::timeline {

std::string field_text(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || pycompat::reads_as_false(*it)) return "";
  return json_text::value_text(*it);
}

std::string clip_owner(const Json& clip_id) { return "Clip " + json_text::quoted_value_text(clip_id); }

double real_of(const Json& value, const Json& clip_id, std::string_view field) {
  if (!value.is_number()) {
    throw WrongKindError(clip_owner(clip_id) + " has \"" + std::string(field) + "\" set to " +
                         json_text::quoted_value_text(value) + ", which is not a number.");
  }
  return value.get<double>();
}

}  // namespace kovtan::timeline
