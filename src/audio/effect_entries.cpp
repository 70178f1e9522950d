#include "audio/effect_entries.h"

#include <functional>
#include <stdexcept>

#include "common/pycompat.h"

namespace kovtan::audio {
namespace {

// The value of `key`, or null when the object lacks it.
const Json& member_or_null(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

bool names_stage(const Json& identifier) {
  if (!identifier.is_string()) return false;
  const auto& text = identifier.get_ref<const std::string&>();
  for (const auto& row : AUDIO_STAGE_ORDER) {
    if (row.stage && *row.stage == text) return true;
  }
  return false;
}

// `effects` without the objects `replaced` picks, then `fresh` when there is a filter to store.
Json replace_entries(const Json& effects, const std::function<bool(const Json&)>& replaced,
                     const std::optional<std::string>& filter_str, Json fresh, const std::optional<Json>& params) {
  Json out = Json::array();
  if (effects.is_array()) {
    for (const Json& element : effects) {
      if (!(element.is_object() && replaced(element))) out.push_back(element);
    }
  }
  if (!filter_str || filter_str->empty()) return out;  // only removes
  fresh["filter"] = *filter_str;
  if (params && !pycompat::reads_as_false(*params)) fresh["params"] = *params;
  out.push_back(std::move(fresh));
  return out;
}

}  // namespace

int stage_index(const std::optional<std::string>& stage) {
  for (const auto& row : AUDIO_STAGE_ORDER) {
    if (row.stage.has_value() == stage.has_value() && (!stage || *row.stage == *stage)) return row.index;
  }
  return 1;
}

std::optional<std::string> _stage_of(const Json& entry, std::string_view scope) {
  const Json& identifier = member_or_null(entry, scope == "clip" ? "tag" : "kind");
  if (identifier.is_array() || identifier.is_object()) {
    throw std::invalid_argument("an effect entry's stage name is a list or a map, not text");
  }
  if (names_stage(identifier)) return identifier.get<std::string>();
  const Json& filter = member_or_null(entry, "filter");
  if (pycompat::reads_as_false(filter)) return std::nullopt;
  if (!filter.is_string()) throw std::invalid_argument("an effect entry's filter is not text");
  if (filter.get_ref<const std::string&>().rfind("volume=", 0) == 0) return std::string(STAGE_GAIN);
  return std::nullopt;
}

Json upsert_effect_by_kind(const Json& effects, std::string_view kind, const std::optional<std::string>& filter_str,
                           const std::optional<Json>& params) {
  const auto same_kind = [&](const Json& e) {
    const Json& k = member_or_null(e, "kind");
    return k.is_string() && k.get_ref<const std::string&>() == kind;
  };
  Json fresh = Json::object();
  fresh["kind"] = std::string(kind);
  return replace_entries(effects, same_kind, filter_str, std::move(fresh), params);
}

Json upsert_clip_audio_effect_by_tag(const Json& effects, std::string_view tag,
                                     const std::optional<std::string>& filter_str, const std::optional<Json>& params) {
  const auto same_audio_tag = [&](const Json& e) {
    const Json& k = member_or_null(e, "kind");
    const Json& t = member_or_null(e, "tag");
    return k == "audio" && t.is_string() && t.get_ref<const std::string&>() == tag;
  };
  Json fresh = Json::object();
  fresh["kind"] = "audio";
  fresh["tag"] = std::string(tag);
  return replace_entries(effects, same_audio_tag, filter_str, std::move(fresh), params);
}

}  // namespace kovtan::audio
