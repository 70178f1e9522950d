// The engine's front door: one command per process. `version` and `keygen` answer at once; the job
// commands read one request line and hand it to their driver. Also the engine context `em` that the
// analyze and track drivers receive.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/json.h"

namespace kovtan::engine_main {

inline constexpr int OFFLINE_GRACE_S = 90;
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_ERROR = 1;
inline constexpr int EXIT_ABORTED = 3;
inline constexpr long long GB = 1073741824LL;
inline constexpr long long CACHE_MIN_FREE_BYTES = 5 * GB;
inline constexpr const char* _CUTOUT_ENDED = "This cutout was cancelled or has expired";
inline constexpr const char* _CUTOUT_OFFLINE = "Removing a background on this computer needs an internet connection";
inline constexpr const char* USAGE = "usage: kovtan-engine version|keygen|render|cutout|analyze|track";

// The verify keys a capsule's signature may come from, pinned keys first; computed afresh on every call.
std::vector<std::string> _trusted_verify_keys();

// The `version` answer.
Json version_answer();
// "raqm" when complex text layout initialises at run time, else "basic".
std::string text_layout();

// What the analyze and track drivers may use of the engine.
struct EngineContext {
  std::function<void(const std::string&, const Json&)> emit;
  std::function<std::vector<std::string>()> _trusted_verify_keys;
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
