// What every job driver does alike before and around its work: opening the request's capsule, telling
// whether an opened capsule can carry a session, and the abortable launcher that keeps children from
// outliving an abort.
// Thread-safety: pure functions; the launcher may start children from any thread.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/process.h"

namespace kovtan::engine_main {

// The request's text under `key` (sealed_capsule, device_secret_key); CapsuleError with the quoted key when
// it is absent or null, and when it is not text.
std::string capsule_input(const Json& request, const char* key);

// What a job's capsule must say it is for.
struct JobKind {
  const char* kind;             // the capsule's "kind"
  const char* refusal;          // the CapsuleError message for a capsule of another kind
  bool may_be_unnamed = false;  // whether a capsule that names no kind passes (a render's may)
};
// The job's capsule: the request's sealed_capsule opened with its device_secret_key against `verify_keys`
// (capsule_input's errors first), then refused with CapsuleError `kind.refusal` unless it is for `kind`.
// The opener's own errors pass through.
Json read_job(const Json& request, const std::vector<std::string>& verify_keys, const JobKind& kind);

// The quoted name of the first of api_base, ticket_id and session_token that the capsule lacks, which is
// the invalid_capsule message; nullopt when it has all three.
std::optional<std::string> missing_session_key(const Json& capsule);

// `message` with every occurrence of each non-empty path in `paths` replaced by "this file": a failure that
// leaves this computer (an event line, a post to the service) never names a folder of the user's machine.
std::string without_local_paths(std::string message, const std::vector<std::string>& paths);

// `tracked` (the job's tracking launcher), for a job that may be aborted. The abort kills the children
// registered at that moment; one started around or after it would escape and run its whole course while
// the job waits for it. So a child whose start finds the job aborted is killed at once: its caller sees it
// end as the abort's other victims do. The flag is read after the child is registered, so a child the
// abort's kill missed always sees the flag set.
process::Launcher abortable_launcher(process::Launcher tracked, std::shared_ptr<std::atomic<bool>> aborted);

}  // namespace kovtan::engine_main
