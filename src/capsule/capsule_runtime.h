// The offline runtime of a render job: installs, process-wide, capsule-backed implementations of the service
// interfaces the render pipeline calls (document database over the capsule's documents, an object storage
// that offers nothing, the media store as asset library, refusing output storage, a generator resolver that
// copies) and switches the render segment cache off. Installations last until the process ends.
// Thread-safety: call install on the job's thread before the pipeline starts; the installed implementations
// are safe to call from any number of threads.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "capsule/media_store.h"
#include "common/json.h"

namespace kovtan::capsule_runtime {

// Builds the job's CapsuleDB and MediaStore (media_store_for with the same arguments), installs the
// replacements and returns the store for the job's server session. Refuses with std::runtime_error
// "<service name> was installed before capsule_runtime::install — the engine would be talking to real
// infrastructure" when one of the service's own implementations is installed, before building anything.
// Failures of CapsuleDB or media_store_for pass through with nothing installed. A second call replaces the
// first one's implementations.
std::shared_ptr<MediaStore> install(const Json& capsule, const std::string& work_dir,
                                    const std::optional<std::string>& cache_dir = {},
                                    const KeyMap& local_files = {});

// Throws CapsuleAccessError "<what> is not available in local renders": the answer of every service
// operation a local render cannot offer.
[[noreturn]] void _unavailable(const std::string& what);

}  // namespace kovtan::capsule_runtime
