// The capsule's documents as a read-only document database: a collection for every member of the capsule's
// `docs`, plus `timelines` holding the capsule's timeline; lookups by `_id` (one id, or {"$in": [ids]}) and
// nothing else. Anything else a job asks of it is refused with CapsuleAccessError.
// Thread-safety: nothing changes after construction and every result is a fresh copy, so any number of
// threads may look up at once without a lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/json.h"

namespace kovtan::capsule_runtime {

using kovtan::CapsuleAccessError;

class Collection {
 public:
  const std::string& name() const { return _name; }

  // A copy of the first matching document, or nullopt. `projection` and `options` are accepted for the
  // callers' sake and ignored: lookups always return whole documents.
  std::optional<Json> find_one(const Json& filter, const Json& projection = nullptr,
                               const Json& options = nullptr) const;
  // Copies of all matching documents, in the order of the requested ids (an id asked twice comes twice;
  // ids the collection lacks are left out).
  std::vector<Json> find(const Json& filter, const Json& projection = nullptr, const Json& options = nullptr) const;

  // The rule both lookups share. The filter must be exactly {"_id": id} or {"_id": {"$in": [ids]}}, else
  // CapsuleAccessError; a null filter counts as empty, any other non-object filter or a `$in` that is not a
  // list is a caller's fault (std::invalid_argument). Each result is `_id` (the requested id) followed by the
  // stored members in stored order; a stored `_id` keeps the first place and its own value.
  std::vector<Json> _match(const Json& filter) const;

 private:
  friend class CapsuleDB;
  Collection(std::string name, std::shared_ptr<const void> owner) : _name(std::move(name)), _owner(std::move(owner)) {}

  std::string _name;
  std::shared_ptr<const void> _owner;  // keeps the documents below alive
  std::map<Json, const Json*> _docs;   // document id -> stored document (an object)
};

class CapsuleDB {
 public:
  // Builds the collections from an opened capsule, sharing its documents rather than copying them. The
  // capsule needs `timeline` and the timeline `_id`: without either, std::out_of_range whose message is the
  // key in single quotes ('timeline', '_id'). A capsule, timeline, `docs`, collection or document of the
  // wrong JSON type is refused with std::invalid_argument; `docs` that reads as false (absent, null, empty)
  // gives no collections besides `timelines`, which replaces a `docs` member of that name.
  explicit CapsuleDB(std::shared_ptr<const Json> capsule);
  explicit CapsuleDB(const Json& capsule) : CapsuleDB(std::make_shared<const Json>(capsule)) {}

  // The collection of that name, the same object every time. CapsuleAccessError "the render tried to read
  // collection 'name', which local renders don't carry" when the capsule has none.
  const Collection& operator[](std::string_view name) const;
  // The attribute form of collection access (`db.assets`): as operator[], except that a name beginning
  // with "_" is never a collection: std::out_of_range whose message is the name.
  const Collection& attr(std::string_view name) const;

  // Names of the collections, sorted.
  std::vector<std::string> collection_names() const;

 private:
  std::map<std::string, Collection, std::less<>> _collections;
};

}  // namespace kovtan::capsule_runtime
