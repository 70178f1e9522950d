#include "render/speed_expr.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "render/arg_text.h"

namespace kovtan::timeline_render {
namespace {

// A frame's time in seconds since the first frame that reached the filter.
constexpr const char* kT = "((PTS-STARTPTS)*TB)";

// Fixed point with nine decimals, correctly rounded (glibc's printf is exact), never an exponent.
std::string fixed9(double x) {
  const int n = std::snprintf(nullptr, 0, "%.9f", x);
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.9f", x);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

struct CurvePoint {
  double t_s = 0.0;
  double speed = 0.0;
};

double number_at(const Json& point, const char* key, std::size_t number) {
  const std::string which = "point " + std::to_string(number);
  if (!point.is_object()) throw std::invalid_argument(which + " is not a map of \"t_s\" and \"speed\"");
  const auto it = point.find(key);
  if (it == point.end()) throw std::invalid_argument(which + " has no \"" + std::string(key) + "\"");
  if (!it->is_number()) {
    throw std::invalid_argument(which + " has a \"" + std::string(key) + "\" that is not a number");
  }
  const double value = it->get<double>();
  // "nan" or "inf" in the expression would give every frame an unusable timestamp.
  if (!std::isfinite(value)) {
    throw std::invalid_argument(which + " has a \"" + std::string(key) + "\" that is not a finite number");
  }
  return value;
}

std::vector<CurvePoint> read_points(const Json& speed_curve) {
  if (speed_curve.is_null() || (speed_curve.is_array() && speed_curve.empty())) {
    throw std::invalid_argument("it has no points");
  }
  if (!speed_curve.is_array()) throw std::invalid_argument("it is not a list of points");
  std::vector<CurvePoint> points;
  points.reserve(speed_curve.size());
  for (std::size_t i = 0; i < speed_curve.size(); ++i) {
    points.push_back({number_at(speed_curve[i], "t_s", i + 1), number_at(speed_curve[i], "speed", i + 1)});
  }
  return points;
}

// Output seconds spent on the segment a -> b: the integral of 1/speed with the speed linear in source time.
double segment_duration(const CurvePoint& a, const CurvePoint& b, std::size_t number) {
  const double dt = b.t_s - a.t_s;
  const std::string which =
      "the segment from point " + std::to_string(number) + " to point " + std::to_string(number + 1);
  if (a.speed == b.speed) {
    if (a.speed == 0) throw std::invalid_argument(which + " stays at speed 0");
    return dt / a.speed;
  }
  if (a.speed == 0) throw std::invalid_argument(which + " starts at speed 0");
  const double ratio = b.speed / a.speed;
  if (!(ratio > 0)) throw std::invalid_argument(which + " passes through speed 0");
  return dt / (b.speed - a.speed) * std::log(ratio);
}

std::string constant_fragment(double prefix, double t0, double speed) {
  return "(" + fixed9(prefix) + "+(" + std::string(kT) + "-" + fixed9(t0) + ")/" + fixed9(speed) + ")";
}

// prefix + dt/(s1-s0) * ln(speed(T)/s0), the divisor bracketed so a slowing ramp (s1 < s0) keeps its sign.
std::string ramp_fragment(double prefix, const CurvePoint& a, const CurvePoint& b) {
  const std::string ds = fixed9(b.speed - a.speed);
  const std::string dt = fixed9(b.t_s - a.t_s);
  const std::string speed_now =
      "(" + fixed9(a.speed) + "+(" + ds + ")*(" + std::string(kT) + "-" + fixed9(a.t_s) + ")/" + dt + ")";
  return "(" + fixed9(prefix) + "+(" + dt + ")/(" + ds + ")*log(" + speed_now + "/" + fixed9(a.speed) + "))";
}

}  // namespace

std::string _build_ramped_setpts_expression(const Json& speed_curve, double /*source_duration_s*/) {
  const std::vector<CurvePoint> points = read_points(speed_curve);
  const std::size_t n = points.size();
  std::vector<double> prefix(n, 0.0);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    prefix[i + 1] = prefix[i] + segment_duration(points[i], points[i + 1], i + 1);
  }

  // After the last point the speed holds for as long as frames arrive.
  std::string expr = constant_fragment(prefix[n - 1], points[n - 1].t_s, points[n - 1].speed);
  for (std::size_t k = n - 1; k-- > 0;) {
    const CurvePoint& a = points[k];
    const CurvePoint& b = points[k + 1];
    const std::string fragment =
        a.speed == b.speed ? constant_fragment(prefix[k], a.t_s, a.speed) : ramp_fragment(prefix[k], a, b);
    expr = "if(lt(" + std::string(kT) + "," + fixed9(b.t_s) + ")," + fragment + "," + expr + ")";
  }
  return escape_commas("setpts=(" + expr + ")/TB+STARTPTS");
}

}  // namespace kovtan::timeline_render
