// Trims the shared media cache folder after a render: deletes partial downloads older than a day, then
// removes the least recently used media (by modification time, which the media store sets on every use)
// until the folder fits `max_bytes` and leaves `min_free_bytes` free on its volume, sparing anything used
// within `min_idle_s`. Only files named as the media store names them are ever examined or removed: the
// folder comes from the request, and a mistaken folder must never cost the user their own files.
// Thread-safety: stateless; takes no lock, so other processes may use the folder meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kovtan::capsule_runtime {

// The default limits the render driver passes.
inline constexpr int64_t CACHE_MAX_BYTES = int64_t{20} << 30;
inline constexpr int64_t CACHE_MIN_FREE_BYTES = int64_t{5} << 30;

// Bytes available to this user on the volume holding a path.
using FreeSpaceReader = std::function<uint64_t(const std::string& path)>;

// Returns the bytes freed by removed media (deleted partial downloads are not counted); 0 when `cache_dir`
// is empty or not a folder. A failure to list the folder or to read its free space is thrown. Times come
// from kovtan::clock().
int64_t evict_cache(const std::string& cache_dir, int64_t max_bytes, int64_t min_free_bytes = 0,
                    double min_idle_s = 3600, const FreeSpaceReader& free_space = {});

}  // namespace kovtan::capsule_runtime
