#include "capsule/capsule_runtime.h"

#include <map>
#include <stdexcept>
#include <utility>

#include "capsule/capsule_db.h"
#include "common/errors.h"
#include "common/pycompat.h"
#include "common/services.h"

namespace kovtan::capsule_runtime {
namespace {

// One CapsuleDB collection seen through the service's collection interface.
class CapsuleCollection : public services::Collection {
 public:
  explicit CapsuleCollection(const capsule_runtime::Collection& inner) : inner_(inner) {}
  std::optional<Json> find_one(const Json& filter, const Json& projection) const override {
    return inner_.find_one(filter, projection);
  }
  std::vector<Json> find(const Json& filter, const Json& projection) const override {
    return inner_.find(filter, projection);
  }

 private:
  const capsule_runtime::Collection& inner_;
};

// `get_sync_db`: the capsule's documents. Every collection view is made up front, so lookups need no lock;
// a name the capsule lacks is refused by the CapsuleDB itself.
class CapsuleDatabase : public services::DocumentDatabase {
 public:
  explicit CapsuleDatabase(const Json& capsule) : db_(capsule) {
    for (const std::string& name : db_.collection_names()) views_.try_emplace(name, db_[name]);
  }
  bool capsule_stub() const override { return true; }
  const services::Collection& collection(const std::string& name) const override {
    if (auto it = views_.find(name); it != views_.end()) return it->second;
    (void)db_[name];  // refuses, with CapsuleAccessError, a collection the capsule does not carry
    throw std::logic_error("collection views out of step with the capsule database");
  }

 private:
  CapsuleDB db_;
  std::map<std::string, CapsuleCollection> views_;
};

// Local renders have no object storage: no public or signed addresses, nothing stored, no transfers.
class NoObjectStorage : public services::ObjectStorage {
 public:
  bool capsule_stub() const override { return true; }
  bool is_configured() override { return false; }
  std::string public_base_url() override { _unavailable("the object storage's public address"); }
  std::string cache_control_immutable() override { _unavailable("the object storage's cache policy"); }
  std::optional<std::string> get_public_url(const std::string&) override { return std::nullopt; }
  std::optional<std::string> get_presigned_download_url(const std::string&) override { return std::nullopt; }
  std::optional<std::string> head_object_etag(const std::string&) override { return std::nullopt; }
  std::optional<int64_t> head_object_size(const std::string&) override { return std::nullopt; }
  Json download_file(const std::string&, const std::string&) override { _unavailable("direct storage download"); }
  Json upload_file(const std::string&, const std::string&, const std::string&, const std::string&) override {
    _unavailable("storage upload");
  }
};

// Stored assets come from the job's media store: cache, the user's verified copy, or a download.
class MediaStoreLibrary : public services::AssetLibrary {
 public:
  explicit MediaStoreLibrary(std::shared_ptr<MediaStore> store) : store_(std::move(store)) {}
  bool capsule_stub() const override { return true; }
  std::optional<std::string> ensure_local_file(const std::optional<std::string>& stored_path,
                                               const std::optional<std::string>& storage_key) override {
    if (!storage_key || storage_key->empty()) return std::nullopt;
    return store_->local_path(*storage_key, stored_path);
  }

 private:
  std::shared_ptr<MediaStore> store_;
};

// The render job always names its own output file.
class NoOutputStorage : public services::OutputStorage {
 public:
  bool capsule_stub() const override { return true; }
  std::string get_output_path(const std::optional<std::string>&) override { _unavailable("server output paths"); }
};

// Local renders draw text and shape generators as the clip carries them.
class CopyingGeneratorResolver : public services::GeneratorResolver {
 public:
  bool capsule_stub() const override { return true; }
  Json resolve_generator_for_clip(const Json& generator) override {
    if (pycompat::reads_as_false(generator)) return Json::object();
    if (!generator.is_object()) throw std::invalid_argument("a clip's generator must be a JSON object");
    return generator;
  }
};

// A local render neither finds nor stores segments in the service's cache.
class SwitchedOffSegmentCache : public services::SegmentCache {
 public:
  std::optional<std::string> get_cached_segment(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  bool fetch_cached_segment(const std::string&, const std::string&, const std::string&) override { return false; }
  Json put_cached_segment(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return nullptr;
  }
};

}  // namespace

void _unavailable(const std::string& what) { throw CapsuleAccessError(what + " is not available in local renders"); }

std::shared_ptr<MediaStore> install(const Json& capsule, const std::string& work_dir,
                                    const std::optional<std::string>& cache_dir, const KeyMap& local_files) {
  if (std::optional<std::string> real = services::first_real_service()) {
    throw std::runtime_error(*real +
                             " was installed before capsule_runtime::install — the engine would be talking to real "
                             "infrastructure");
  }
  auto database = std::make_shared<CapsuleDatabase>(capsule);
  std::shared_ptr<MediaStore> store = media_store_for(capsule, work_dir, cache_dir, local_files);

  services::set_document_database(std::move(database));
  services::set_object_storage(std::make_shared<NoObjectStorage>());
  services::set_asset_library(std::make_shared<MediaStoreLibrary>(store));
  services::set_output_storage(std::make_shared<NoOutputStorage>());
  services::set_generator_resolver(std::make_shared<CopyingGeneratorResolver>());
  services::set_segment_cache(std::make_shared<SwitchedOffSegmentCache>());
  return store;
}

}  // namespace kovtan::capsule_runtime
