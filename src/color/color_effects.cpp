#include "color/color_effects.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "color/filter_escape.h"
#include "color/grade_numbers.h"

namespace kovtan::color_grading {
namespace {

struct HueBucket {
  int centre_deg;
  const char* letter;  // huesaturation's colour name
};

constexpr std::array<HueBucket, 6> kBuckets = {
    {{0, "r"}, {60, "y"}, {120, "g"}, {180, "c"}, {240, "b"}, {300, "m"}}};

std::array<double, 3> clamp3(const std::vector<double>& rgb) {
  if (rgb.size() != 3) {
    throw std::invalid_argument("a colour triple must hold exactly three numbers, got " +
                                std::to_string(rgb.size()));
  }
  return {_clamp(rgb[0], -1.0, 1.0), _clamp(rgb[1], -1.0, 1.0), _clamp(rgb[2], -1.0, 1.0)};
}

// Floored modulo: the result takes the sign of the divisor (-30 gives 330).
double floored_mod_360(double v) {
  double r = std::fmod(v, 360.0);
  if (r != 0.0 && r < 0.0) r += 360.0;
  if (r == 0.0) r = 0.0;  // no negative zero
  return r;
}

const char* nearest_bucket(double hue_deg) {
  const HueBucket* best = &kBuckets[0];
  double best_dist = 0.0;
  bool first = true;
  for (const HueBucket& bucket : kBuckets) {
    const double d = std::fabs(hue_deg - bucket.centre_deg);
    const double wrapped = 360.0 - d;
    const double dist = wrapped < d ? wrapped : d;
    if (first || dist < best_dist) {
      best = &bucket;
      best_dist = dist;
      first = false;
    }
  }
  return best->letter;
}

struct Point {
  double x, y;
};

std::vector<Point> read_points(const Json& list, const char* channel) {
  if (list.is_null()) return {};
  if (!list.is_array()) {
    throw std::invalid_argument(std::string("the ") + channel + " curve must be a list of points, not " +
                                list.type_name());
  }
  std::vector<Point> points;
  points.reserve(list.size());
  for (const Json& p : list) {
    if (!p.is_object() || !p.contains("x") || !p.contains("y")) {
      throw std::invalid_argument(std::string("a point of the ") + channel + " curve must be a record with x and y");
    }
    points.push_back({number_value(p.at("x"), "a curve point's x"), number_value(p.at("y"), "a curve point's y")});
  }
  return points;
}

// The points curves accepts: finite ones only, each as written (clamped to 0..1, four decimals), sorted by
// the written x, and one per written x, the point given last winning. curves refuses two points whose x are
// equal as it reads them.
std::string points_to_expr(const std::vector<Point>& given) {
  struct Written {
    double x;
    std::string x_text, y_text;
  };
  std::vector<Written> points;
  for (const Point& p : given) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
    std::string x_text = fixed(_clamp(p.x, 0.0, 1.0), 4);
    const double x = std::stod(x_text);
    points.push_back({x, std::move(x_text), fixed(_clamp(p.y, 0.0, 1.0), 4)});
  }
  std::stable_sort(points.begin(), points.end(), [](const Written& a, const Written& b) { return a.x < b.x; });
  std::string text;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i + 1 < points.size() && points[i + 1].x == points[i].x) continue;  // a later point has this x
    if (!text.empty()) text += ' ';
    text += points[i].x_text + "/" + points[i].y_text;
  }
  return text;
}

std::optional<std::size_t> color_position(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto it = entry.find("kind");
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  const std::string& kind = it->get_ref<const std::string&>();
  for (std::size_t i = 0; i < COLOR_EFFECT_ORDER.size(); ++i) {
    if (COLOR_EFFECT_ORDER[i] == kind) return i;
  }
  return std::nullopt;
}

}  // namespace

std::string build_color_wheels_filter(const std::vector<double>& shadows_rgb, const std::vector<double>& midtones_rgb,
                                      const std::vector<double>& highlights_rgb) {
  const auto s = clamp3(shadows_rgb);
  const auto m = clamp3(midtones_rgb);
  const auto h = clamp3(highlights_rgb);
  return "colorbalance=rs=" + fixed(s[0], 3) + ":gs=" + fixed(s[1], 3) + ":bs=" + fixed(s[2], 3) +
         ":rm=" + fixed(m[0], 3) + ":gm=" + fixed(m[1], 3) + ":bm=" + fixed(m[2], 3) +
         ":rh=" + fixed(h[0], 3) + ":gh=" + fixed(h[1], 3) + ":bh=" + fixed(h[2], 3);
}

double hsl_strength_for_width(double hue_width) {
  const double ratio = _clamp(hue_width, 0.0, 180.0) / 60.0;
  return 2.5 * std::max(1.0, ratio);
}

std::string build_hsl_secondary_filter(const HslSecondary& args) {
  const char* letter = nearest_bucket(floored_mod_360(args.hue_center));
  const double saturation = _clamp(args.sat_adjust, -1.0, 1.0);
  const double intensity = _clamp(args.lum_adjust, -1.0, 1.0);
  const double hue = _clamp(args.hue_shift, -180.0, 180.0);
  std::string text = std::string("huesaturation=colors=") + letter + ":saturation=" + fixed(saturation, 3) +
                     ":intensity=" + fixed(intensity, 3) + ":strength=" +
                     fixed(hsl_strength_for_width(args.hue_width), 3);
  if (std::fabs(hue) > 0.05) text += ":hue=" + fixed(hue, 2);
  return text;
}

std::string build_hsl_secondary_filter(double hue_center) {
  HslSecondary args;
  args.hue_center = hue_center;
  return build_hsl_secondary_filter(args);
}

std::string build_chroma_key_filter(std::string_view color, double similarity, double blend) {
  return "chromakey=" + color_lut::filter_value(color) + ":" + fixed(_clamp(similarity, 0.01, 1.0), 3) + ":" +
         fixed(_clamp(blend, 0.0, 1.0), 3);
}

std::optional<std::string> build_rgb_curves_filter(const RgbCurves& curves) {
  const std::array<std::pair<const char*, const Json*>, 4> channels = {
      {{"master", &curves.master}, {"red", &curves.red}, {"green", &curves.green}, {"blue", &curves.blue}}};
  std::string text;
  for (const auto& [name, list] : channels) {
    const std::string expr = points_to_expr(read_points(*list, name));
    if (expr.empty()) continue;
    text += text.empty() ? "curves=" : ":";
    text += std::string(name) + "='" + expr + "'";
  }
  if (text.empty()) return std::nullopt;
  return text;
}

Json order_color_effects(const Json& effects) {
  if (!effects.is_array()) {
    throw std::invalid_argument(std::string("effects must be a list, not ") + effects.type_name());
  }
  Json others = Json::array();
  std::vector<std::pair<std::size_t, const Json*>> colour;
  for (const Json& entry : effects) {
    if (auto position = color_position(entry)) {
      colour.emplace_back(*position, &entry);
    } else {
      others.push_back(entry);
    }
  }
  std::stable_sort(colour.begin(), colour.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [position, entry] : colour) others.push_back(*entry);
  return others;
}

}  // namespace kovtan::color_grading
