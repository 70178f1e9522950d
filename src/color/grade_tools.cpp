#include "color/grade_tools.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "color/filter_escape.h"
#include "color/grade_numbers.h"
#include "color/grade_presets.h"
#include "common/pycompat.h"
#include "media_tools/ffmpeg_runner.h"

namespace kovtan::color_grading {
namespace {

constexpr double kHalfPi = 1.5707963267948966;

std::string join(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : ",") + part;
  return text;
}

// The colortemperature filter for a warmth on the -100..100 scale, 30 K per unit mirrored about 6500 K. The
// filter renders the picture as if lit by light of the given colour, so a lower Kelvin value warms it: a
// positive warmth (and the warm looks) must raise red over blue, as the grade-point converter does.
std::string temperature_filter(double warmth) {
  return "colortemperature=temperature=" + fixed(6500 - warmth * 30, 0);
}

// Midtone balance of a -100..100 tint: red up and green down for a positive tint.
std::string tint_filter(double tint) {
  return "colorbalance=rm=" + fixed(_clamp(tint / 200.0, -0.3, 0.3), 3) +
         ":gm=" + fixed(_clamp(-tint / 200.0, -0.3, 0.3), 3);
}

std::string vignette_filter(double strength) {
  return "vignette=angle=" + fixed(kHalfPi * _clamp(strength, 0.0, 1.0), 4);
}

std::string grain_filter(double amount) {
  return "noise=alls=" + std::to_string(static_cast<long long>(std::trunc(amount))) + ":allf=t";
}

ToolResult run_graded(const std::string& input_path, const std::string& output_path, const std::string& filter,
                      const std::string& operation, Json params) {
  ToolResult result = tools::run_ffmpeg(
      {"ffmpeg", "-y", "-i", input_path, "-vf", filter, "-c:a", "copy", output_path});
  result.set_operation(operation);
  result.set("params", std::move(params));
  return result;
}

bool ends_with_cube(const std::string& path) {
  const std::string lowered = pycompat::lower(path);
  const std::string suffix = ".cube";
  return lowered.size() >= suffix.size() && lowered.compare(lowered.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string preset_list_text() {
  std::string text = "[";
  for (std::size_t i = 0; i < PRESET_NAMES.size(); ++i) {
    if (i > 0) text += ", ";
    text += "'" + PRESET_NAMES[i] + "'";
  }
  return text + "]";
}

Json number_property(const char* description) {
  return Json{{"type", "number"}, {"description", description}};
}

Json tool_schema(const char* name, const char* description, Json properties, Json required) {
  Json parameters = Json::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  parameters["required"] = std::move(required);
  Json function = Json::object();
  function["name"] = name;
  function["description"] = description;
  function["parameters"] = std::move(parameters);
  Json tool = Json::object();
  tool["type"] = "function";
  tool["function"] = std::move(function);
  return tool;
}

Json make_color_grading_tools() {
  Json vignette_props = Json::object();
  vignette_props["vignette_strength"] = number_property("0-1. Default 0");
  vignette_props["grain_strength"] = number_property("0-1. Default 0");
  Json lut_props = Json::object();
  lut_props["lut_path"] = Json{{"type", "string"}, {"description", "Path to a .cube LUT file"}};
  lut_props["intensity"] = number_property("0-1 blend strength. Default 1.0");
  Json tools = Json::array();
  tools.push_back(tool_schema(
      "vignette_grain", "Add cinematic atmosphere: vignette darkens edges, grain adds film noise texture.",
      std::move(vignette_props), Json::array()));
  tools.push_back(tool_schema("apply_lut",
                              "Apply a professional .cube 3D LUT file (DaVinci/Premiere format) for precise color "
                              "grading. Only use when the user provides/references a specific LUT file path.",
                              std::move(lut_props), Json::array({"lut_path"})));
  return tools;
}

}  // namespace

const Json COLOR_GRADING_TOOLS = make_color_grading_tools();

std::string _curves_expr(double shadows, double mids, double highlights) {
  const double lift = _clamp(shadows * 0.25, -0.25, 0.25);
  const double gamma = _clamp(mids * 0.25, -0.25, 0.25);
  const double gain = _clamp(highlights * 0.25, -0.25, 0.25);
  const double p0 = _clamp(0.0 + lift, 0.0, 1.0);
  const double p1 = _clamp(0.5 + gamma, 0.0, 1.0);
  const double p2 = _clamp(1.0 + gain, 0.0, 1.0);
  return "0/" + fixed(p0, 3) + " 0.5/" + fixed(p1, 3) + " 1/" + fixed(p2, 3);
}

std::string build_white_balance_filter(double temperature, double tint) {
  std::vector<std::string> filters = {temperature_filter(_clamp(temperature, -100.0, 100.0))};
  if (std::fabs(tint) > 0.5) filters.push_back(tint_filter(tint));
  return join(filters);
}

std::optional<std::string> vignette_grain_filter(double vignette_strength, double grain_strength) {
  std::vector<std::string> filters;
  if (vignette_strength > 0) filters.push_back(vignette_filter(vignette_strength));
  if (grain_strength > 0) filters.push_back(grain_filter(_clamp(grain_strength, 0.0, 1.0) * 40));
  if (filters.empty()) return std::nullopt;
  return join(filters);
}

std::string apply_lut_filter(const std::string& lut_path, double intensity) {
  std::string path = lut_path;
  std::replace(path.begin(), path.end(), '\\', '/');
  const std::string lut3d = "lut3d=" + color_lut::quoted_filter_value(path);
  if (intensity >= 0.999) return lut3d;
  // blend's normal mode gives top · opacity + bottom · (1 − opacity), its first input being the top layer: the
  // graded copy goes first so that the opacity is the share of the grade (0 leaves the picture as it was).
  return "split[orig][toGrade];[toGrade]" + lut3d + "[graded];[graded][orig]blend=all_mode=normal:all_opacity=" +
         fixed(intensity, 3);
}

std::string cinematic_look_filter(const LookPreset& preset, double s) {
  std::vector<std::string> filters;
  filters.push_back("curves=all='" + _curves_expr(preset.shadows * s, preset.mids * s, preset.highlights * s) + "'");
  const double sat = 1.0 + (preset.saturation - 1.0) * s;
  const double con = 1.0 + (preset.contrast.value_or(1.0) - 1.0) * s;
  const double bri = preset.brightness.value_or(0.0) * s;
  filters.push_back("eq=saturation=" + fixed(sat, 3) + ":contrast=" + fixed(con, 3) + ":brightness=" + fixed(bri, 3));
  const double warmth = preset.temperature * s;
  if (preset.name == "teal_orange") {
    // Teal shadows, orange highlights; the stored temperature and tint stay unused.
    filters.push_back("colorbalance=rs=" + fixed(-0.35 * s, 3) + ":gs=" + fixed(0.05 * s, 3) +
                      ":bs=" + fixed(0.25 * s, 3) + ":rh=" + fixed(0.3 * s, 3) + ":gh=" + fixed(0.05 * s, 3) +
                      ":bh=" + fixed(-0.3 * s, 3));
  } else if (preset.name == "moody_film") {
    filters.push_back("colorbalance=rs=" + fixed(-0.15 * s, 3) + ":bs=" + fixed(0.15 * s, 3) +
                      ":rh=" + fixed(-0.05 * s, 3) + ":bh=" + fixed(0.1 * s, 3));
    filters.push_back(temperature_filter(warmth));
  } else {
    if (std::abs(preset.temperature) > 0.5) filters.push_back(temperature_filter(warmth));
    if (std::abs(preset.tint) > 0.5) filters.push_back(tint_filter(preset.tint * s));
  }
  if (preset.vignette * s > 0.02) filters.push_back(vignette_filter(preset.vignette * s));
  if (preset.grain * s > 0.02) filters.push_back(grain_filter(preset.grain * s * 40));
  return join(filters);
}

ToolResult lift_gamma_gain(const std::string& input_path, const std::string& output_path, double shadows,
                           double mids, double highlights) {
  return run_graded(input_path, output_path, "curves=all='" + _curves_expr(shadows, mids, highlights) + "'",
                    "lift_gamma_gain", Json{{"shadows", shadows}, {"mids", mids}, {"highlights", highlights}});
}

ToolResult white_balance(const std::string& input_path, const std::string& output_path, double temperature,
                         double tint) {
  return run_graded(input_path, output_path, build_white_balance_filter(temperature, tint), "white_balance",
                    Json{{"temperature", temperature}, {"tint", tint}});
}

ToolResult vignette_grain(const std::string& input_path, const std::string& output_path, double vignette_strength,
                          double grain_strength) {
  const auto filter = vignette_grain_filter(vignette_strength, grain_strength);
  if (!filter) return ToolResult::failure("Both vignette_strength and grain_strength are 0", "vignette_grain");
  return run_graded(input_path, output_path, *filter, "vignette_grain",
                    Json{{"vignette_strength", vignette_strength}, {"grain_strength", grain_strength}});
}

ToolResult apply_lut(const std::string& input_path, const std::string& output_path, const std::string& lut_path,
                     double intensity) {
  std::error_code ec;
  if (!std::filesystem::exists(lut_path, ec)) return ToolResult::failure("LUT file not found: " + lut_path, "apply_lut");
  if (!ends_with_cube(lut_path)) return ToolResult::failure("Only .cube LUT files are supported", "apply_lut");
  const double clamped = _clamp(intensity, 0.0, 1.0);
  return run_graded(input_path, output_path, apply_lut_filter(lut_path, clamped), "apply_lut",
                    Json{{"lut_path", lut_path}, {"intensity", clamped}});
}

ToolResult apply_cinematic_look(const std::string& input_path, const std::string& output_path,
                                std::string_view preset, double strength) {
  const LookPreset* look = find_preset(preset);
  if (!look) {
    return ToolResult::failure("Unknown preset '" + std::string(preset) + "'. Choose from: " + preset_list_text(),
                               "apply_cinematic_look");
  }
  const double s = _clamp(strength, 0.0, 1.0);
  return run_graded(input_path, output_path, cinematic_look_filter(*look, s), "apply_cinematic_look",
                    Json{{"preset", std::string(preset)}, {"strength", s}});
}

}  // namespace kovtan::color_grading
