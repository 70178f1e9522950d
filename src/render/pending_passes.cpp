// The render plan and the overlay pass as this build carries them, before the layer compositor is built in:
// the plan is empty (it only ever fed a log line) and the overlay pass refuses, so a timeline whose picture
// tracks go beyond the base track fails with a sentence the user can act on instead of silently rendering
// without its upper tracks. Whoever brings the compositor replaces both definitions and deletes this file.
#include "render/render_passes.h"

#include "common/errors.h"

namespace kovtan::render_planning {

RenderPlan build_render_plan(const timeline::Timeline& timeline, const services::DocumentDatabase*,
                             const std::optional<Json>&, const std::optional<Json>&, const std::optional<Json>&) {
  return RenderPlan{timeline.id, timeline.revision, {}};
}

}  // namespace kovtan::render_planning

namespace kovtan::timeline_render {

bool overlay_pass_available() { return false; }

std::string _apply_layer_tracks(const std::vector<timeline::Track>&, const std::string&,
                                const services::DocumentDatabase&, const timeline::Timeline&, const Json&,
                                const Json&, const Json&) {
  throw RenderError(
      "Overlay tracks are not supported by this build of the engine — hide every video or overlay track above "
      "the lowest one to render this timeline on this computer");
}

}  // namespace kovtan::timeline_render
