#include "render/render_quality.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/pycompat.h"

namespace kovtan::timeline_render {
namespace {

std::string kind_name(const Json& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number_float()) return "float";
  if (v.is_number()) return "int";
  if (v.is_array()) return "list";
  if (v.is_string()) return "str";
  if (v.is_object()) return "dict";
  return "NoneType";
}

// Preset names sorted by code point (byte order of UTF-8 is code-point order), joined with ", ".
std::string preset_names() {
  std::vector<std::string> names;
  for (const auto& p : RENDER_QUALITY_PRESETS()) names.emplace_back(p.name);
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::string fps_choices() {
  std::string out;
  for (int c : RENDER_FPS_CHOICES) out += (out.empty() ? "" : ", ") + std::to_string(c);
  return out;
}

const QualityPreset* find_preset(const std::string& name) {
  const std::string key = pycompat::lower(name);
  for (const auto& p : RENDER_QUALITY_PRESETS()) {
    if (p.name == key) return &p;
  }
  return nullptr;
}

ResolvedQuality from_preset(const QualityPreset& p) {
  ResolvedQuality q;
  q.width = p.width;
  q.height = p.height;
  q.audio_bitrate = p.audio_bitrate;
  q.audio_sample_rate = p.audio_sample_rate;
  return q;
}

bool is_fps_choice(const Json& fps) {
  if (!fps.is_number()) return false;
  const double v = fps.get<double>();
  return std::any_of(RENDER_FPS_CHOICES.begin(), RENDER_FPS_CHOICES.end(), [v](int c) { return v == c; });
}

// The member `key` of a quality map, null when it is missing.
const Json& member(const Json& map, const char* key) {
  static const Json null_value = nullptr;
  auto it = map.find(key);
  return it == map.end() ? null_value : *it;
}

ResolvedQuality resolve_map(const Json& quality) {
  ResolvedQuality q;
  const Json& preset = member(quality, "preset");
  if (!pycompat::reads_as_false(preset)) {
    const QualityPreset* p = preset.is_string() ? find_preset(preset.get<std::string>()) : nullptr;
    if (!p) {
      throw RenderError("Unknown render quality preset " + json_text::quoted_value_text(preset) +
                        " — valid presets are: " + preset_names());
    }
    q = from_preset(*p);
  }
  const Json& fps = member(quality, "fps");
  if (!fps.is_null() && !is_fps_choice(fps)) {
    throw RenderError("Unknown fps " + json_text::quoted_value_text(fps) + " — valid choices are: " + fps_choices());
  }
  if (const Json& v = member(quality, "width"); !v.is_null()) q.width = v;
  if (const Json& v = member(quality, "height"); !v.is_null()) q.height = v;
  if (const Json& v = member(quality, "audio_bitrate"); !v.is_null()) q.audio_bitrate = v;
  if (const Json& v = member(quality, "audio_sample_rate"); !v.is_null()) q.audio_sample_rate = v;
  q.fps = fps;
  return q;
}

bool unset_size(const Json& v) { return pycompat::reads_as_false(v); }

void require_number(const Json& v) {
  if (!v.is_number()) throw Error("render quality sizes must be numbers, got " + json_text::quoted_value_text(v));
}

// a × b ÷ c ÷ 2, rounded half-even, times 2: the product exact, the divisions in double precision.
long long even_side(const Json& a, const Json& b, const Json& c) {
  double product;
  if (a.is_number_integer() && b.is_number_integer()) {
    product = static_cast<double>(a.get<long long>() * b.get<long long>());
  } else {
    product = a.get<double>() * b.get<double>();
  }
  return pycompat::py_round_int(product / c.get<double>() / 2) * 2;
}

}  // namespace

const std::array<QualityPreset, 7>& RENDER_QUALITY_PRESETS() {
  static const std::array<QualityPreset, 7> presets = {{
      {"source", nullptr, nullptr, nullptr, nullptr},
      {"320p", 320, 240, "96k", 22050},
      {"480p", 854, 480, "128k", 44100},
      {"720p", 1280, 720, "128k", 44100},
      {"1080p", 1920, 1080, "192k", 48000},
      {"2k", 2560, 1440, "192k", 48000},
      {"4k", 3840, 2160, "320k", 48000},
  }};
  return presets;
}

ResolvedQuality _resolve_quality(const Json& quality) {
  if (quality.is_null()) return {};
  if (quality.is_string()) {
    const QualityPreset* p = find_preset(quality.get<std::string>());
    if (!p) {
      throw RenderError("Unknown render quality " + json_text::quoted_value_text(quality) +
                        " — valid presets are: " + preset_names());
    }
    return from_preset(*p);
  }
  if (quality.is_object()) return resolve_map(quality);
  throw RenderError("quality must be a preset name, a dict, or None — got " + kind_name(quality));
}

ResolvedQuality _fit_quality_to_timeline(const ResolvedQuality& q, const Json& timeline_width,
                                         const Json& timeline_height) {
  if (unset_size(q.width) || unset_size(q.height) || unset_size(timeline_width) || unset_size(timeline_height)) {
    return q;
  }
  for (const Json* v : {&q.width, &q.height, &timeline_width, &timeline_height}) require_number(*v);
  // The first of two equal sides, as a plain minimum would pick it.
  const Json& short_side = q.height.get<double>() < q.width.get<double>() ? q.height : q.width;
  ResolvedQuality fitted = q;
  if (timeline_width.get<double>() >= timeline_height.get<double>()) {
    fitted.height = short_side;
    fitted.width = even_side(short_side, timeline_width, timeline_height);
  } else {
    fitted.width = short_side;
    fitted.height = even_side(short_side, timeline_height, timeline_width);
  }
  return fitted;
}

}  // namespace kovtan::timeline_render
