// Five editing tools that grade a whole media file in one ffmpeg run (three-point tone curve, white balance,
// vignette and grain, a .cube LUT at an intensity, a cinematic look), the filter texts they are built from,
// and the assistant schemas of two of them. Each tool runs at most one child, "ffmpeg -y -i <input> -vf
// <filter> -c:a copy <output>" through run_ffmpeg, and returns its record with `operation` and `params`
// added, whether ffmpeg succeeded or not; a refusal before any run is a record of exactly success false,
// error and operation. A failure to start ffmpeg at all throws, as run_ffmpeg does. Numbers are bounded with
// _clamp, never refused. Thread-safety: no shared state; calls on different files are independent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/tool_result.h"

namespace kovtan::color_grading {

// "0/p0 0.5/p1 1/p2", three decimals: lift, gamma and gain (each argument × 0.25, clamped to ±0.25) added to
// 0, 0.5 and 1, each point clamped to 0..1.
std::string _curves_expr(double shadows, double mids, double highlights);

// "colortemperature=temperature=<6500 − clamp(temperature, -100, 100) · 30, no decimals>" (a positive
// temperature warms: the filter's Kelvin value is light of that colour, so warmer means fewer Kelvin), then,
// when |tint| > 0.5, ",colorbalance=rm=<tint/200>:gm=<−tint/200>" (each clamped to ±0.3, three decimals).
std::string build_white_balance_filter(double temperature = 0.0, double tint = 0.0);

// "vignette=angle=…" (strength > 0) and "noise=alls=…:allf=t" (strength > 0) joined with ","; nullopt when
// neither strength is above 0.
std::optional<std::string> vignette_grain_filter(double vignette_strength, double grain_strength);

// The lut3d filter text of apply_lut for an intensity already clamped to 0..1: backslashes become "/", the
// path is escaped for both levels of ffmpeg's parsing (so it reaches lut3d as one literal file name and a
// drive colon gives "C\:"); below 0.999 the graded copy is laid over the original with that opacity.
std::string apply_lut_filter(const std::string& lut_path, double intensity);

struct LookPreset;
// The filter chain of `preset` at strength `s` (already clamped to 0..1).
std::string cinematic_look_filter(const LookPreset& preset, double s);

ToolResult lift_gamma_gain(const std::string& input_path, const std::string& output_path, double shadows = 0.0,
                           double mids = 0.0, double highlights = 0.0);

ToolResult white_balance(const std::string& input_path, const std::string& output_path, double temperature = 0.0,
                         double tint = 0.0);

// Refused with "Both vignette_strength and grain_strength are 0" when neither strength is above 0.
ToolResult vignette_grain(const std::string& input_path, const std::string& output_path,
                          double vignette_strength = 0.0, double grain_strength = 0.0);

// Refused with "LUT file not found: <path>" when nothing exists at `lut_path`, then with "Only .cube LUT
// files are supported" when its name does not end in ".cube" in any letter case. The file itself is read by
// ffmpeg. `params` holds the path as passed and the clamped intensity.
ToolResult apply_lut(const std::string& input_path, const std::string& output_path, const std::string& lut_path,
                     double intensity = 1.0);

// Refused with "Unknown preset '<name>'. Choose from: ['teal_orange', …]" for a name outside PRESETS (exact
// case). `params` holds the preset as passed and the clamped strength.
ToolResult apply_cinematic_look(const std::string& input_path, const std::string& output_path,
                                std::string_view preset = "teal_orange", double strength = 1.0);

// The function-calling schemas of vignette_grain and apply_lut, in that order.
extern const Json COLOR_GRADING_TOOLS;

}  // namespace kovtan::color_grading
