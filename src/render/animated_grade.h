// A clip's colour-grade curve as one "eq" filter whose options are per-frame expressions of t: each setting
// changes linearly between points, holds after the last one, and takes its neutral value in points that do
// not name it. Commas in the filter text come back escaped ("\,"). Thread-safety: pure functions.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"

namespace kovtan::timeline_render {

// The eq options a curve may animate with their neutral values, in the order they appear in the filter.
inline constexpr std::array<std::pair<std::string_view, double>, 8> EQ_ANIMATABLE_PARAMS = {{
    {"contrast", 1.0},
    {"brightness", 0.0},
    {"saturation", 1.0},
    {"gamma", 1.0},
    {"gamma_r", 1.0},
    {"gamma_g", 1.0},
    {"gamma_b", 1.0},
    {"gamma_weight", 1.0},
}};

// "eq=eval=frame:<option>='<expression>'..." for the options that any point names (table order), or "" when
// no point names one (an empty or null curve included). Throws std::invalid_argument with a clause naming
// the point when, once an option is present, a point is not a map, lacks a numeric "t_s", or holds a
// non-number for a present option.
std::string _build_animated_color_grade_filter(const Json& color_grade_curve);

// The unescaped expression of one option over the curve (at least one point); points without `param` take
// `default_value`. Segments whose time does not advance are skipped. Numbers use six decimals. Throws
// std::invalid_argument as above, and for an empty curve.
std::string _build_animated_eq_expression(const Json& color_grade_curve, std::string_view param, double default_value);

}  // namespace kovtan::timeline_render
