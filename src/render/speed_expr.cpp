#include "render/speed_expr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

#include "media_tools/frame_pick.h"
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

std::string constant_fragment(double prefix, double t0, double speed, const std::string& t = kT) {
  return "(" + fixed9(prefix) + "+(" + t + "-" + fixed9(t0) + ")/" + fixed9(speed) + ")";
}

// prefix + dt/(s1-s0) * ln(speed(T)/s0), the divisor bracketed so a slowing ramp (s1 < s0) keeps its sign.
std::string ramp_fragment(double prefix, const CurvePoint& a, const CurvePoint& b, const std::string& t = kT) {
  const std::string ds = fixed9(b.speed - a.speed);
  const std::string dt = fixed9(b.t_s - a.t_s);
  const std::string speed_now = "(" + fixed9(a.speed) + "+(" + ds + ")*(" + t + "-" + fixed9(a.t_s) + ")/" + dt + ")";
  return "(" + fixed9(prefix) + "+(" + dt + ")/(" + ds + ")*log(" + speed_now + "/" + fixed9(a.speed) + "))";
}

// The segments of a curve, written as a tree of tests. Segment k serves a frame whose time lies before
// end_t[k] when no earlier segment does; the tail serves frames that no segment does. A range of segments is
// halved at each level: its left half serves the frame exactly when the frame comes before the latest end
// in that half. The nesting stays logarithmic (ffmpeg's expression parser refuses about a hundred levels of
// it) and each fragment is written once, so the text grows, and is built, in linear time.
class SegmentTree {
 public:
  // `t` is the expression the tests compare with the ends.
  SegmentTree(std::vector<double> end_t, std::vector<std::string> fragment, std::string tail, std::string t = kT)
      : end_t_(std::move(end_t)), fragment_(std::move(fragment)), tail_(std::move(tail)), t_(std::move(t)) {
    if (!end_t_.empty()) collect(0, end_t_.size());
  }

  // The whole expression: the segments in order, then the tail.
  void append(std::string& out) {
    next_ = 0;
    append_range(out, 0, end_t_.size(), true);
  }

 private:
  // Notes, in the order append visits them, the latest end of each split's left half; returns the range's.
  double collect(std::size_t lo, std::size_t hi) {
    if (hi - lo == 1) return end_t_[lo];
    const std::size_t slot = left_latest_.size();
    left_latest_.push_back(0.0);
    const std::size_t mid = lo + (hi - lo) / 2;
    const double left = collect(lo, mid);
    left_latest_[slot] = left;
    return std::max(left, collect(mid, hi));
  }

  void test(std::string& out, double before) const {
    out += "if(lt(";
    out += t_;
    out += ",";
    out += fixed9(before);
    out += "),";
  }

  // Segments [lo, hi): with the tail after them for a frame none of them serves, or without it when one
  // of them surely serves the frame.
  void append_range(std::string& out, std::size_t lo, std::size_t hi, bool with_tail) {
    if (hi == lo) {
      out += tail_;  // only a range followed by the tail is ever empty
      return;
    }
    if (hi - lo == 1) {
      if (with_tail) test(out, end_t_[lo]);
      out += fragment_[lo];
      if (with_tail) out += "," + tail_ + ")";
      return;
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    test(out, left_latest_[next_++]);
    append_range(out, lo, mid, false);
    out += ",";
    append_range(out, mid, hi, with_tail);
    out += ")";
  }

  std::vector<double> end_t_;
  std::vector<std::string> fragment_;
  std::string tail_;
  std::string t_;
  std::vector<double> left_latest_;
  std::size_t next_ = 0;
};

// The output time of source time `t` (an expression) along the curve: the integral of 1/speed, as a tree.
std::string output_time_tree(const std::vector<CurvePoint>& points, const std::string& t) {
  const std::size_t n = points.size();
  std::vector<double> prefix(n, 0.0);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    prefix[i + 1] = prefix[i] + segment_duration(points[i], points[i + 1], i + 1);
  }

  std::vector<double> end_t;
  std::vector<std::string> fragment;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const CurvePoint& a = points[k];
    const CurvePoint& b = points[k + 1];
    end_t.push_back(b.t_s);
    fragment.push_back(a.speed == b.speed ? constant_fragment(prefix[k], a.t_s, a.speed, t)
                                          : ramp_fragment(prefix[k], a, b, t));
  }
  // After the last point the speed holds for as long as frames arrive.
  SegmentTree tree(std::move(end_t), std::move(fragment),
                   constant_fragment(prefix[n - 1], points[n - 1].t_s, points[n - 1].speed, t), t);
  std::string out;
  tree.append(out);
  return out;
}

// The speed at source time u as the output-time tree reads the curve: segment k's line for a time before
// its end when no earlier segment takes it (the first segment's line also before the curve starts), the
// last point's speed after every segment.
double speed_at(const std::vector<CurvePoint>& points, double u) {
  for (std::size_t k = 0; k + 1 < points.size(); ++k) {
    const CurvePoint& a = points[k];
    const CurvePoint& b = points[k + 1];
    if (u >= b.t_s) continue;
    if (a.speed == b.speed || !(b.t_s > a.t_s)) return a.speed;
    return a.speed + (b.speed - a.speed) * (u - a.t_s) / (b.t_s - a.t_s);
  }
  return points.back().speed;
}

// The frame rule's reach at source time u: half the shorter of a source frame and the source time one output
// frame spans at the speed there.
double reach_at(const std::vector<CurvePoint>& points, double u, double half_source_frame_s, double output_fps) {
  return std::min(half_source_frame_s, speed_at(points, u) / (2.0 * output_fps));
}

// u where the reach stops following the speed: where the speed crosses `speed`, when that happens inside
// segment k (the first segment's line counts before the curve starts too).
std::optional<double> crossing_in(const std::vector<CurvePoint>& points, std::size_t k, double speed) {
  const CurvePoint& a = points[k];
  const CurvePoint& b = points[k + 1];
  if (a.speed == b.speed || !(b.t_s > a.t_s)) return std::nullopt;
  const double u = a.t_s + (speed - a.speed) * (b.t_s - a.t_s) / (b.speed - a.speed);
  if (!std::isfinite(u) || u >= b.t_s || (k > 0 && u <= a.t_s)) return std::nullopt;
  return u;
}

// The earliest source time u from which the frame that starts at source time T is shown: the least u with
// u + reach(u) >= T, as a tree over T. u + reach(u) is linear between the curve's points and the places
// where the reach changes form, so its inverse is too; a stretch where it would fall back (a speed that drops
// by more than twice the output rate per source second) is passed over, so frames never go back in time.
std::string first_shown_tree(const std::vector<CurvePoint>& points, double half_source_frame_s, double output_fps,
                             const std::string& t) {
  const auto g = [&](double u) { return u + reach_at(points, u, half_source_frame_s, output_fps); };
  std::vector<double> knots;
  for (std::size_t k = 0; k + 1 < points.size(); ++k) {
    if (points[k + 1].t_s > (knots.empty() ? -INFINITY : knots.back())) knots.push_back(points[k + 1].t_s);
    if (std::isfinite(half_source_frame_s)) {
      if (const auto u = crossing_in(points, k, 2.0 * output_fps * half_source_frame_s)) knots.push_back(*u);
    }
  }
  std::sort(knots.begin(), knots.end());
  knots.erase(std::unique(knots.begin(), knots.end()), knots.end());
  if (knots.empty()) knots.push_back(0.0);  // one line throughout: any point of it will do

  // Each knot with the running highest g up to it; a piece whose g does not rise is never chosen.
  std::vector<double> end_g;
  std::vector<std::string> fragment;
  double highest = -INFINITY;
  for (std::size_t i = 0; i < knots.size(); ++i) {
    const double from = i == 0 ? knots[0] - 1.0 : knots[i - 1];
    const double rise = (g(knots[i]) - g(from)) / (knots[i] - from);
    const double top = std::max(highest, g(knots[i]));
    end_g.push_back(top);
    fragment.push_back(rise > 0 && top > highest
                           ? "(" + fixed9(knots[i]) + "+(" + t + "-" + fixed9(g(knots[i])) + ")/" + fixed9(rise) + ")"
                           : fixed9(knots[i]));
    highest = top;
  }
  // After the last knot the speed and the reach hold: u follows T one to one.
  const double last = knots.back();
  const std::string tail = "(" + fixed9(last) + "+(" + t + "-" + fixed9(g(last)) + "))";
  SegmentTree tree(std::move(end_g), std::move(fragment), tail, t);
  std::string out;
  tree.append(out);
  return out;
}

std::string escape_separators(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ',' || c == ';') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string _build_ramped_setpts_expression(const Json& speed_curve, double /*source_duration_s*/) {
  const std::vector<CurvePoint> points = read_points(speed_curve);
  return escape_commas("setpts=(" + output_time_tree(points, kT) + ")/TB+STARTPTS");
}

std::string _ramped_frame_pick_filters(const Json& speed_curve, double source_frame_s, double output_fps,
                                       const std::string& rate_text) {
  const std::vector<CurvePoint> points = read_points(speed_curve);
  if (!(output_fps > 0) || !std::isfinite(output_fps)) throw std::invalid_argument("the frame rate is not above 0");
  const double half_source_frame_s =
      source_frame_s > 0 && std::isfinite(source_frame_s) ? source_frame_s / 2.0 : INFINITY;
  // ld(0): the source time from which this frame is shown (never before the in point); the frame goes to
  // that time's place on the output, plus the tie allowance that gives a frame starting exactly at s + h
  // to its predecessor. The microsecond time base keeps setpts' truncation below that allowance.
  const std::string shown_from =
      "st(0,max(0," + first_shown_tree(points, half_source_frame_s, output_fps, kT) + "));";
  const std::string place = "(" + output_time_tree(points, "ld(0)") + "+" + fixed9(frame_pick::kTieSeconds) + ")";
  return "settb=AVTB," + escape_separators("setpts=(" + shown_from + place + ")/TB+STARTPTS") + ",fps=" + rate_text +
         ":start_time=0:round=up";
}

}  // namespace kovtan::timeline_render
