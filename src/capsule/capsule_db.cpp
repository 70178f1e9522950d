#include "capsule/capsule_db.h"

#include <algorithm>
#include <stdexcept>

#include "common/pycompat.h"

namespace kovtan::capsule_runtime {
namespace {

// Keys sorted by code point and printed as the service prints a list of texts: ['_id', 'kind'].
std::string sorted_keys_text(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());  // byte order of UTF-8 is code point order
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + pycompat::py_repr(keys[i]);
  return out + "]";
}

bool has_only_key(const Json& object, const char* key) { return object.size() == 1 && object.contains(key); }

// A result document: `_id` first, then the stored members in their order.
Json compose(const Json& id, const Json& stored) {
  Json doc = Json::object();
  doc["_id"] = id;
  for (const auto& [key, value] : stored.items()) doc[key] = value;  // a stored _id replaces in first place
  return doc;
}

std::string repr(std::string_view text) { return pycompat::py_repr(text); }

}  // namespace

std::vector<Json> Collection::_match(const Json& filter) const {
  const Json empty = Json::object();
  const Json& f = filter.is_null() ? empty : filter;
  if (!f.is_object()) throw std::invalid_argument(_name + ": a lookup filter must be a JSON object");
  if (!has_only_key(f, "_id")) {
    throw CapsuleAccessError(_name + ": only _id lookups are available offline, got " + sorted_keys_text(f));
  }
  const Json& want = f["_id"];
  std::vector<const Json*> ids;
  if (!want.is_object()) {
    ids.push_back(&want);
  } else {
    if (!has_only_key(want, "$in")) {
      throw CapsuleAccessError(_name + ": unsupported _id operator " + sorted_keys_text(want));
    }
    const Json& list = want["$in"];
    if (!list.is_array()) throw std::invalid_argument(_name + ": $in needs a list of ids");
    for (const Json& id : list) ids.push_back(&id);
  }
  std::vector<Json> found;
  for (const Json* id : ids) {
    if (auto it = _docs.find(*id); it != _docs.end()) found.push_back(compose(*id, *it->second));
  }
  return found;
}

std::optional<Json> Collection::find_one(const Json& filter, const Json&, const Json&) const {
  std::vector<Json> found = _match(filter);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<Json> Collection::find(const Json& filter, const Json&, const Json&) const { return _match(filter); }

CapsuleDB::CapsuleDB(std::shared_ptr<const Json> capsule) {
  if (!capsule || !capsule->is_object()) throw std::invalid_argument("a capsule must be a JSON object");
  const Json& c = *capsule;
  if (!c.contains("timeline")) throw std::out_of_range(repr("timeline"));
  const Json& timeline = c["timeline"];
  if (!timeline.is_object()) throw std::invalid_argument("the capsule's timeline is not a JSON object");
  if (!timeline.contains("_id")) throw std::out_of_range(repr("_id"));

  const Json* docs = c.contains("docs") ? &c["docs"] : nullptr;
  if (docs && !pycompat::reads_as_false(*docs)) {
    if (!docs->is_object()) throw std::invalid_argument("the capsule's docs is not a JSON object");
    for (const auto& [name, members] : docs->items()) {
      if (!members.is_object()) {
        throw std::invalid_argument("capsule collection " + repr(name) + " is not a JSON object");
      }
      Collection collection(name, capsule);
      for (const auto& [id, doc] : members.items()) {
        if (!doc.is_object()) {
          throw std::invalid_argument("capsule document " + repr(id) + " of " + repr(name) +
                                      " is not a JSON object");
        }
        collection._docs.emplace(Json(id), &doc);
      }
      _collections.insert_or_assign(name, std::move(collection));
    }
  }

  // The timeline is stored without its _id, as the service stores it; lookups put the id back in front.
  auto stored = std::make_shared<Json>(timeline);
  stored->erase("_id");
  Collection timelines("timelines", stored);
  timelines._docs.emplace(timeline["_id"], stored.get());
  _collections.insert_or_assign("timelines", std::move(timelines));
}

const Collection& CapsuleDB::operator[](std::string_view name) const {
  auto it = _collections.find(name);
  if (it == _collections.end()) {
    throw CapsuleAccessError("the render tried to read collection " + repr(name) +
                             ", which local renders don't carry");
  }
  return it->second;
}

const Collection& CapsuleDB::attr(std::string_view name) const {
  if (!name.empty() && name.front() == '_') throw std::out_of_range(std::string(name));
  return (*this)[name];
}

std::vector<std::string> CapsuleDB::collection_names() const {
  std::vector<std::string> names;
  for (const auto& [name, collection] : _collections) names.push_back(name);
  return names;
}

}  // namespace kovtan::capsule_runtime
