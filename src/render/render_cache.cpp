#include "render/render_cache.h"

#include <memory>

#include "common/pycompat.h"
#include "common/services.h"

namespace kovtan::render_cache {

std::string _cache_key(const std::string& content_hash, const std::string& ext) {
  const std::string dotted = (!ext.empty() && ext.front() == '.') ? ext : "." + ext;
  return "render-cache/v" + std::to_string(RENDER_PIPELINE_VERSION) + "/" + content_hash + dotted;
}

// Each entry asks the process-wide slot at call time: a cache installed there (the offline runtime's, which
// does nothing) answers instead of the object storage, whoever installed it and whenever.

std::optional<std::string> get_cached_segment(const std::string& content_hash, const std::string& ext) {
  if (auto cache = services::segment_cache()) return cache->get_cached_segment(content_hash, ext);
  auto storage = services::object_storage();
  if (storage->public_base_url().empty()) return std::nullopt;
  const std::string key = _cache_key(content_hash, ext);
  if (!storage->head_object_etag(key)) return std::nullopt;
  return storage->get_public_url(key);
}

bool fetch_cached_segment(const std::string& content_hash, const std::string& local_path, const std::string& ext) {
  if (auto cache = services::segment_cache()) return cache->fetch_cached_segment(content_hash, local_path, ext);
  auto storage = services::object_storage();
  const std::string key = _cache_key(content_hash, ext);
  if (!storage->head_object_etag(key)) return false;
  const Json result = storage->download_file(key, local_path);
  if (!result.is_object()) return false;
  auto it = result.find("success");
  return it != result.end() && !pycompat::reads_as_false(*it);
}

Json put_cached_segment(const std::string& content_hash, const std::string& local_path, const std::string& ext,
                        const std::string& content_type) {
  if (auto cache = services::segment_cache()) {
    return cache->put_cached_segment(content_hash, local_path, ext, content_type);
  }
  auto storage = services::object_storage();
  const std::string key = _cache_key(content_hash, ext);
  return storage->upload_file(local_path, key, content_type, storage->cache_control_immutable());
}

}  // namespace kovtan::render_cache
