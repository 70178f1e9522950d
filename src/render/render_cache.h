// The render segment cache: rendered clip segments kept in the service's object storage under a key built from
// the clip's content hash and the pipeline version, so a segment made by another pipeline version is never
// found. The three entry operations ask the process-wide segment-cache slot first (the offline runtime puts a
// do-nothing cache there), else talk to the registered object storage, both looked up at every call.
// Thread-safety: stateless; any number of clip workers may call at once (the storage must accept that).
// Nothing is caught here: callers guard each call and treat a failure as a miss.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace kovtan::render_cache {

// Bumped whenever a change of the pipeline changes the bytes of a segment.
inline constexpr int RENDER_PIPELINE_VERSION = 6;

// "render-cache/v6/<content_hash><ext>", a "." put in front of `ext` when it lacks one. Nothing is validated.
std::string _cache_key(const std::string& content_hash, const std::string& ext);

// The stored segment's public address, or nullopt when none is stored. Makes no request at all when the
// storage has no public base address.
std::optional<std::string> get_cached_segment(const std::string& content_hash, const std::string& ext = ".mp4");

// True when the stored segment now lies complete at `local_path`; false when none is stored (no download is
// tried then) or the download did not report success.
bool fetch_cached_segment(const std::string& content_hash, const std::string& local_path,
                          const std::string& ext = ".mp4");

// Uploads the file (again, when it is already stored) and returns the storage's upload result unchanged.
Json put_cached_segment(const std::string& content_hash, const std::string& local_path, const std::string& ext = ".mp4",
                        const std::string& content_type = "video/mp4");

}  // namespace kovtan::render_cache
