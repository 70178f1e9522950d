#include "timeline/field_values.h"

#include "common/pycompat.h"
#include "timeline/errors.h"

namespace kovtan::timeline {

std::string quoted(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::string:
      return pycompat::py_repr(value.get_ref<const std::string&>());
    default:
      break;
  }
  try {
    return json::dumps_sorted(value);
  } catch (const std::invalid_argument&) {
    return "(unprintable value)";
  }
}

std::string plain_or_quoted(const Json& value) {
  return value.is_string() ? value.get<std::string>() : quoted(value);
}

std::string field_text(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || pycompat::reads_as_false(*it)) return "";
  return plain_or_quoted(*it);
}

std::string clip_owner(const Json& clip_id) { return "Clip " + quoted(clip_id); }

double real_of(const Json& value, const Json& clip_id, std::string_view field) {
  if (!value.is_number()) {
    throw WrongKindError(clip_owner(clip_id) + " has \"" + std::string(field) + "\" set to " + quoted(value) +
                         ", which is not a number.");
  }
  return value.get<double>();
}

}  // namespace kovtan::timeline
