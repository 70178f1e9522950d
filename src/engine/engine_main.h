// The engine's front door: one command per process. `version` and `keygen` answer at once; the job
// commands read one request line and hand it to their driver. Also the engine context `em` that the
// analyze and track drivers receive.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "engine/checks.h"
#include "engine/child_tracking.h"
#include "engine/server_session.h"

namespace kovtan::engine_main {

inline constexpr int OFFLINE_GRACE_S = 90;
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_ERROR = 1;
inline constexpr int EXIT_ABORTED = 3;
inline constexpr long long GB = 1073741824LL;
inline constexpr long long CACHE_MIN_FREE_BYTES = 5 * GB;
inline constexpr const char* CUTOUT_ENDED = "This cutout was cancelled or has expired";
inline constexpr const char* CUTOUT_OFFLINE = "Removing a background on this computer needs an internet connection";
inline constexpr const char* USAGE = "usage: kovtan-engine version|keygen|render|cutout|analyze|track";

// The verify keys a capsule's signature may come from, pinned keys first; computed afresh on every call.
std::vector<std::string> _trusted_verify_keys();

// The `version` answer.
Json version_answer();
// "raqm" when complex text layout initialises at run time, else "basic".
std::string text_layout();

// What the job drivers may use of the engine.
struct EngineContext {
  std::function<void(const std::string&, const Json&)> emit;
  // The error event with its code and message.
  std::function<void(const std::string&, const std::string&)> emit_error;
  std::function<std::vector<std::string>()> _trusted_verify_keys;
  // A job's session: (capsule, media store or none, ended text, lost-connection text).
  std::function<std::unique_ptr<engine_main::ServerSession>(const Json&, MediaUrls, std::string, std::string)>
      ServerSession;
  std::function<bool(engine_main::ServerSession&, const std::string&, const std::string&)> _connect;
  // The tracking launcher to install for the job, and the plain one of the process outside a job.
  process::Launcher TrackedPopen;
  process::Launcher OrigPopen;
  std::function<void()> _kill_children;
  std::function<std::optional<std::string>(const std::vector<DiskNeed>&)> check_disk_space;
  int EXIT_OK = engine_main::EXIT_OK;
  int EXIT_ERROR = engine_main::EXIT_ERROR;
  int EXIT_ABORTED = engine_main::EXIT_ABORTED;
};
EngineContext& em();

// The job drivers; each returns EXIT_OK, EXIT_ERROR or EXIT_ABORTED.
int cmd_render(const Json& request);
int cmd_cutout(const Json& request);
int cmd_analyze(EngineContext& em, const Json& request);
int cmd_track(EngineContext& em, const Json& request);

// Returns the process's exit code.
int main(const std::vector<std::string>& argv);

}  // namespace kovtan::engine_main
