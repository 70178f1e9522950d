// The clip content hash: the digest of every clip field that changes the rendered segment, plus the output
// settings. Segments cached under it are shared with the editor's other renderers, so the text must match
// theirs byte for byte: sorted keys, ", " and ": ", integers without a fraction and reals always with one.
#include "common/digest.h"
#include "timeline/records.h"

namespace kovtan::timeline {
namespace {

Json transition_value(const TransitionField& field) {
  if (!field) return nullptr;
  Json out = Json::object();
  out["kind"] = field->kind;
  out["duration_s"] = field->duration_s;
  return out;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

std::string Clip::content_hash_text(const ContentHashArgs& args) const {
  // The clip's id, source asset, audio transitions, links and group never change the pixels.
  Json fields = Json::object();
  fields["source_kind"] = source_kind;
  fields["asset_content_key"] = optional_text(args.asset_content_key);
  fields["in_point_s"] = in_point_s;
  fields["out_point_s"] = out_point_s;
  fields["speed"] = speed;
  fields["speed_curve"] = speed_curve;
  fields["muted"] = muted;
  fields["transition_in"] = transition_value(transition_in);
  fields["transition_out"] = transition_value(transition_out);
  fields["color_grade_curve"] = color_grade_curve;
  fields["mask"] = mask;
  fields["color_wheels"] = color_wheels;
  fields["hsl_secondary"] = hsl_secondary;
  fields["chroma_key"] = chroma_key;
  fields["rgb_curves"] = rgb_curves;
  fields["effects"] = effects;
  fields["keyframes"] = keyframes;
  fields["generator"] = generator;
  fields["width"] = args.width;
  fields["height"] = args.height;
  fields["fps"] = args.fps;
  if (args.include_timeline_position) fields["timeline_start_s"] = timeline_start_s;
  if (args.base_hash) fields["base_hash"] = *args.base_hash;
  return json::dumps_sorted(fields);
}

std::string Clip::content_hash(const ContentHashArgs& args) const {
  return digest::sha256_hex(content_hash_text(args));
}

}  // namespace kovtan::timeline
