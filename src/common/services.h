// The editor service's interfaces that the render code calls: document database, object storage, asset
// library, output storage, caption generator resolver and the render segment cache. One process-wide slot per
// interface; callers look the implementation up at every call, so whatever is installed at that moment answers.
// Thread-safety: installing and looking up are guarded by one lock; a caller keeps the implementation it got
// alive for as long as it holds the pointer, even when another one is installed meanwhile.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace kovtan::services {

// The names under which the services are known, in the order an installer checks them. Messages use them.
inline constexpr std::string_view DOCUMENT_DATABASE = "api.database";
inline constexpr std::string_view OBJECT_STORAGE = "api.object_storage";
inline constexpr std::string_view ASSET_LIBRARY = "api.asset_library";
inline constexpr std::string_view OUTPUT_STORAGE = "api.storage";
inline constexpr std::string_view GENERATOR_RESOLVER = "caption_ops_sync";
inline constexpr std::array<std::string_view, 5> SERVICE_NAMES = {
    DOCUMENT_DATABASE, OBJECT_STORAGE, ASSET_LIBRARY, OUTPUT_STORAGE, GENERATOR_RESOLVER};

// Base of the five named services. The marker tells an offline job's capsule-backed stand-ins from the
// service's own implementations, which must never be active inside the engine.
class Service {
 public:
  virtual ~Service() = default;
  virtual bool capsule_stub() const { return false; }
};

// One collection of the document database. Lookups return fresh copies: changing one never changes a later
// answer. A projection may be ignored (whole documents come back).
class Collection {
 public:
  virtual ~Collection() = default;
  // The first document matching `filter` ({"_id": id} or {"_id": {"$in": [ids]}}), nullopt when none.
  virtual std::optional<Json> find_one(const Json& filter, const Json& projection) const = 0;
  // Every matching document, in the order of the requested ids.
  virtual std::vector<Json> find(const Json& filter, const Json& projection) const = 0;

  std::optional<Json> find_one(const Json& filter) const { return find_one(filter, nullptr); }
  std::vector<Json> find(const Json& filter) const { return find(filter, nullptr); }
};

// The document database (`get_sync_db`). A collection lives as long as its database.
class DocumentDatabase : public Service {
 public:
  // The collection called `name`; an implementation throws when it has no such collection.
  virtual const Collection& collection(const std::string& name) const = 0;
  const Collection& operator[](const std::string& name) const { return collection(name); }
};

// The service's object storage.
class ObjectStorage : public Service {
 public:
  virtual bool is_configured() = 0;
  // The public base address of stored objects (empty: lookups through public addresses are off).
  virtual std::string public_base_url() = 0;
  // The Cache-Control text for objects that never change.
  virtual std::string cache_control_immutable() = 0;
  virtual std::optional<std::string> get_public_url(const std::string& key) = 0;
  virtual std::optional<std::string> get_presigned_download_url(const std::string& key) = 0;
  // The stored object's entity tag; nullopt when nothing is stored under `key`.
  virtual std::optional<std::string> head_object_etag(const std::string& key) = 0;
  virtual std::optional<int64_t> head_object_size(const std::string& key) = 0;
  // A result object whose "success" is true when the file at `local_path` is complete.
  virtual Json download_file(const std::string& key, const std::string& local_path) = 0;
  virtual Json upload_file(const std::string& local_path, const std::string& key, const std::string& content_type,
                           const std::string& cache_control) = 0;
};

// Turns a stored asset into a local file.
class AssetLibrary : public Service {
 public:
  // A local file holding the media of `storage_key`, or nullopt when there is none to offer.
  virtual std::optional<std::string> ensure_local_file(const std::optional<std::string>& stored_path,
                                                       const std::optional<std::string>& storage_key) = 0;
};

// Where the service keeps render outputs.
class OutputStorage : public Service {
 public:
  virtual std::string get_output_path(const std::optional<std::string>& job_id) = 0;
};

// Turns a text, shape or scene clip's generator into the keys of its overlay layer.
class GeneratorResolver : public Service {
 public:
  virtual Json resolve_generator_for_clip(const Json& generator) = 0;
};

// The render segment cache's three entry operations, keyed by a clip's content hash.
class SegmentCache {
 public:
  virtual ~SegmentCache() = default;
  // The stored segment's public address, nullopt when there is none.
  virtual std::optional<std::string> get_cached_segment(const std::string& content_hash, const std::string& ext) = 0;
  // True when the stored segment now lies complete at `local_path`.
  virtual bool fetch_cached_segment(const std::string& content_hash, const std::string& local_path,
                                    const std::string& ext) = 0;
  // The storage's upload result, unchanged (null when nothing was uploaded).
  virtual Json put_cached_segment(const std::string& content_hash, const std::string& local_path,
                                  const std::string& ext, const std::string& content_type) = 0;
};

// ---- installing (nullptr empties a slot) ----
void set_document_database(std::shared_ptr<DocumentDatabase> impl);
void set_object_storage(std::shared_ptr<ObjectStorage> impl);
void set_asset_library(std::shared_ptr<AssetLibrary> impl);
void set_output_storage(std::shared_ptr<OutputStorage> impl);
void set_generator_resolver(std::shared_ptr<GeneratorResolver> impl);
void set_segment_cache(std::shared_ptr<SegmentCache> impl);
// Empties every slot (tests, and a process that wants to start over).
void reset();

// Every slot at one moment, so that a job can put back exactly what it found.
struct Installed {
  std::shared_ptr<DocumentDatabase> database;
  std::shared_ptr<ObjectStorage> object_storage;
  std::shared_ptr<AssetLibrary> asset_library;
  std::shared_ptr<OutputStorage> output_storage;
  std::shared_ptr<GeneratorResolver> generator_resolver;
  std::shared_ptr<SegmentCache> segment_cache;
};
Installed installed();
// Puts every slot back to `saved` at once.
void reinstall(Installed saved);

// ---- looking up, at call time ----
// Each throws kovtan::Error "<name> is not installed in this process" when its slot is empty.
std::shared_ptr<DocumentDatabase> get_sync_db();
std::shared_ptr<ObjectStorage> object_storage();
std::shared_ptr<AssetLibrary> asset_library();
std::shared_ptr<OutputStorage> output_storage();
std::shared_ptr<GeneratorResolver> generator_resolver();
// Null when no replacement is installed: the render pipeline's own object-storage-backed cache answers then.
std::shared_ptr<SegmentCache> segment_cache();

// The implementation installed under one of SERVICE_NAMES, or null (also for an unknown name).
std::shared_ptr<Service> registered(std::string_view name);
// The first of SERVICE_NAMES, in order, whose slot holds one of the service's own implementations (not a
// capsule stand-in); nullopt when none does.
std::optional<std::string> first_real_service();

}  // namespace kovtan::services
