// Job drivers that this build does not carry yet. Each refuses its job the way a failed job ends (one error
// event, exit code 1), so the desktop application never mistakes a missing driver for success.
#include "engine/engine_main.h"
#include "engine/events.h"

namespace kovtan::engine_main {
namespace {

int refuse(const char* code, const char* what) {
  engine::emit("error", {{"code", code}, {"message", std::string("This engine cannot run ") + what + " jobs yet"}});
  return EXIT_ERROR;
}

}  // namespace

int cmd_cutout(const Json&) { return refuse("cutout_failed", "cutout"); }

}  // namespace kovtan::engine_main
