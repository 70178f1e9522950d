#include "edit/color_match.h"

#include <optional>

#include "color/grade_tools.h"
#include "common/errors.h"
#include "common/pycompat.h"
#include "common/services.h"
#include "edit/edit_common.h"
#include "edit/edit_components.h"
#include "render/clip_sources.h"

namespace kovtan::timeline_edit {
namespace {

constexpr const char* kOperation = "match_clip_color_to_reference";

double field(const Json& match, const char* name) { return match.at(name).get<double>(); }

}  // namespace

std::string color_match_filter(const Json& match) {
  std::string filter = "curves=all='" +
                       color_grading::_curves_expr(field(match, "shadows"), field(match, "mids"),
                                                   field(match, "highlights")) +
                       "'";
  const std::string balance =
      color_grading::build_white_balance_filter(field(match, "temperature"), field(match, "tint"));
  if (!balance.empty()) filter += "," + balance;
  return filter;
}

ToolResult match_clip_color_to_reference(const timeline::Timeline& timeline, const std::string& reference_clip_id,
                                         const std::string& target_clip_id) {
  const auto compute_color_match = edit_components::bind_color_analysis();
  const auto db = services::get_sync_db();
  const timeline::Clip* reference = nullptr;
  const timeline::Clip* target = nullptr;
  std::string reference_path, target_path;
  try {
    reference = _find_clip_in_timeline(timeline, reference_clip_id).second;
    target = _find_clip_in_timeline(timeline, target_clip_id).second;
    if (reference_clip_id == target_clip_id) {
      return ToolResult::failure("reference_clip_id and target_clip_id must be different clips", kOperation);
    }
    reference_path = timeline_render::_clip_source_path(*reference, *db);
    target_path = timeline_render::_clip_source_path(*target, *db);
  } catch (const RenderError& e) {
    return ToolResult::failure(e.what(), kOperation);
  }
  const Json match = compute_color_match(
      reference_path, clip_real(*reference, reference->in_point_s, "in_point_s"),
      reference->source_duration_s().get<double>(), target_path, clip_real(*target, target->in_point_s, "in_point_s"),
      target->source_duration_s().get<double>());
  if (pycompat::reads_as_false(match.at("success"))) {
    return ToolResult::failure(match.at("error").get<std::string>(), kOperation);
  }
  const std::string filter = color_match_filter(match);
  Json effects = Json::array();
  if (target->effects.is_array()) effects = target->effects;
  effects.push_back(Json{{"filter", filter}});

  ToolResult result = ToolResult::ok();
  result.set_operation(kOperation);
  result.set("target_clip_id", target_clip_id);
  result.set("filter", filter);
  result.set("new_target_clip_effects", std::move(effects));
  result.set("match", match);
  return result;
}

}  // namespace kovtan::timeline_edit
