#include "render/animated_grade.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "render/arg_text.h"

namespace kovtan::timeline_render {
namespace {

// Fixed point with six decimals, correctly rounded (glibc's printf is exact), never an exponent.
std::string fixed6(double x) {
  const int n = std::snprintf(nullptr, 0, "%.6f", x);
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.6f", x);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

std::string point_name(std::size_t i) { return "point " + std::to_string(i + 1); }

const Json& point_at(const Json& curve, std::size_t i) {
  const Json& point = curve[i];
  if (!point.is_object()) throw std::invalid_argument(point_name(i) + " is not a map");
  return point;
}

double number_at(const Json& point, std::string_view key, std::size_t i) {
  const Json& value = point.at(std::string(key));
  if (!value.is_number()) {
    throw std::invalid_argument(point_name(i) + " has a \"" + std::string(key) + "\" that is not a number");
  }
  // "nan" or "inf" would read as a number in ffmpeg's expression and grade every frame with it.
  if (!std::isfinite(value.get<double>())) {
    throw std::invalid_argument(point_name(i) + " has a \"" + std::string(key) + "\" that is not a finite number");
  }
  return value.get<double>();
}

double time_at(const Json& point, std::size_t i) {
  if (!point.contains("t_s")) throw std::invalid_argument(point_name(i) + " has no \"t_s\"");
  return number_at(point, "t_s", i);
}

bool names_option(const Json& curve, std::string_view param) {
  for (const Json& point : curve) {
    if (point.is_object() && point.contains(std::string(param))) return true;
  }
  return false;
}

}  // namespace

std::string _build_animated_eq_expression(const Json& color_grade_curve, std::string_view param, double default_value) {
  if (!color_grade_curve.is_array() || color_grade_curve.empty()) {
    throw std::invalid_argument("the curve has no points");
  }
  const std::size_t n = color_grade_curve.size();
  std::vector<double> ts(n), ys(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Json& point = point_at(color_grade_curve, i);
    ts[i] = time_at(point, i);
    ys[i] = point.contains(std::string(param)) ? number_at(point, param, i) : default_value;
  }
  // From the last point on, its value holds; each earlier segment wraps what comes after it.
  std::string expr = fixed6(ys[n - 1]);
  for (std::size_t k = n - 1; k-- > 0;) {
    const double dt = ts[k + 1] - ts[k];
    if (dt <= 0) continue;  // a segment that does not advance in time has no line of its own
    const std::string fragment = ys[k] == ys[k + 1] ? fixed6(ys[k])
                                                    : "(" + fixed6(ys[k]) + "+(" + fixed6(ys[k + 1] - ys[k]) + ")*(t-" +
                                                          fixed6(ts[k]) + ")/" + fixed6(dt) + ")";
    expr = "if(lt(t," + fixed6(ts[k + 1]) + ")," + fragment + "," + expr + ")";
  }
  return expr;
}

std::string _build_animated_color_grade_filter(const Json& color_grade_curve) {
  if (color_grade_curve.is_null()) return "";
  if (!color_grade_curve.is_array()) throw std::invalid_argument("the curve is not a list of points");
  std::string text = "eq=eval=frame";
  bool any = false;
  for (const auto& [param, neutral] : EQ_ANIMATABLE_PARAMS) {
    if (!names_option(color_grade_curve, param)) continue;
    any = true;
    text += ":" + std::string(param) + "='" + _build_animated_eq_expression(color_grade_curve, param, neutral) + "'";
  }
  return any ? escape_commas(text) : "";
}

}  // namespace kovtan::timeline_render
