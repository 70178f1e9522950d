#include "common/json_text.h"

#include "common/pycompat.h"

namespace kovtan::json_text {

std::string quoted_value_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::string:
      return pycompat::py_repr(value.get_ref<const std::string&>());
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      // The sorted writer's number text: shortest round-trip reals, and words for what no document holds.
      return json::dumps_sorted(value);
    case Json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + quoted_value_text(value[i]);
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        out += (first ? "" : ", ") + pycompat::py_repr(key) + ": " + quoted_value_text(item);
        first = false;
      }
      return out + "}";
    }
    default:
      return json::dumps(value);  // binary and discarded values, which no document holds: refused
  }
}

std::string value_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : quoted_value_text(value);
}

}  // namespace kovtan::json_text
