// The render job driver: checks the request, opens the capsule, keeps the job's session with the service,
// installs the offline runtime and the job's process-wide settings (child tracking, temporary folder, parallel
// clip encodes, hardware encoder, ffmpeg runner with its CPU retry), checks free space, runs the render
// pipeline, delivers the MP4 atomically and reports the outcome once: as events, a service post and the exit
// code. Every process-wide change (made through the job's scope) and the work folder are undone on every way
// out.
// Thread-safety: runs on the main thread, once per process; the abort callback runs on the heartbeat thread.
#pragma once

#include <string>

#include "capsule/media_store.h"
#include "common/json.h"

namespace kovtan::engine_main {

// Runs one render job described by `request` (a JSON object) and returns EXIT_OK, EXIT_ERROR or
// EXIT_ABORTED. Failures it does not turn into an event leave it as exceptions.
int cmd_render(const Json& request);

// The request's cache_max_bytes as a whole number of bytes: 20 GB when absent or reading as false, a real cut
// toward zero, a text holding a whole decimal number read as that number. Throws kovtan::Error otherwise.
long long _cache_max_bytes(const Json& request);

// The bytes the job still has to download: over the capsule's documents with a storage key, in order, each
// one's size_bytes unless the store already holds the key's file or has the user's own copy to offer. Two
// documents sharing a key both count.
long long _download_need(const Json& capsule, const capsule_runtime::MediaStore& media);

}  // namespace kovtan::engine_main
