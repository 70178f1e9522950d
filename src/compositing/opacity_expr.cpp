#include "compositing/opacity_expr.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "common/pycompat.h"
#include "compositing/keyframe_expr.h"
#include "compositing/keyframes.h"

namespace kovtan::compositing {

namespace {

// The keyframe's opacity as a JSON number (1.0 when absent).
Json opacity_of(const Json& kf) {
  if (!kf.is_object()) throw std::invalid_argument("a keyframe must be an object");
  auto it = kf.find("opacity");
  if (it == kf.end()) return 1.0;
  if (!it->is_number()) throw std::invalid_argument("keyframe 'opacity' must be a number");
  return *it;
}

// A rounded opacity in its default text form: an integer stays an integer.
std::string rounded_text(const Json& v) {
  if (v.is_number_integer()) return v.dump();
  return number_text(pycompat::py_round(v.get<double>(), 6));
}

std::string six(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

}  // namespace

std::optional<std::string> _fade_opacity_chain(const Json& keyframes) {
  const Json kfs = sorted_keyframes(keyframes);
  if (kfs.empty()) return std::nullopt;
  std::vector<double> ops;
  for (const auto& kf : kfs) {
    double op = opacity_of(kf).get<double>();
    if (op != 0.0 && op != 1.0) return std::nullopt;
    ops.push_back(op);
  }
  struct Ramp {
    bool in;
    double start, duration;
  };
  std::vector<Ramp> ramps;
  for (size_t i = 0; i + 1 < kfs.size(); ++i) {
    if (ops[i] == ops[i + 1]) continue;
    const Json& k1 = kfs[i + 1];
    if (normalize_ease(k1.contains("ease") ? k1["ease"] : Json()) != "linear") return std::nullopt;
    const double t0 = keyframe_time(kfs[i]), t1 = keyframe_time(k1);
    ramps.push_back({ops[i + 1] > ops[i], t0, std::max(t1 - t0, 0.001)});
  }
  const bool shape_ok = ramps.size() <= 1 || (ramps.size() == 2 && ramps[0].in && !ramps[1].in);
  if (!shape_ok) return std::nullopt;
  if (ramps.empty()) return ops.front() == 1.0 ? std::string() : std::string("colorchannelmixer=aa=0");
  std::string out;
  for (const auto& r : ramps) {
    if (!out.empty()) out += ",";
    out += std::string("fade=t=") + (r.in ? "in" : "out") + ":st=" + six(r.start) + ":d=" + six(r.duration) +
           ":alpha=1";
  }
  return out;
}

std::string _opacity_chain(const Json& keyframes, const Json& fps) {
  const Json kfs = sorted_keyframes(keyframes);
  // Distinct opacities at 6 decimals; the first value seen speaks for its class (0 and 0.0 are one value).
  std::vector<std::pair<double, Json>> distinct;
  for (const auto& kf : kfs) {
    Json op = opacity_of(kf);
    double r = pycompat::py_round(op.get<double>(), 6);
    bool seen = std::any_of(distinct.begin(), distinct.end(), [&](const auto& d) { return d.first == r; });
    if (!seen) distinct.emplace_back(r, op);
  }
  if (distinct.size() == 1) {
    if (distinct[0].first >= 0.999) return "null";
    return "colorchannelmixer=aa=" + rounded_text(distinct[0].second);
  }
  if (auto fades = _fade_opacity_chain(keyframes); fades && !fades->empty()) return *fades;
  const std::string e = _compile_keyframes_to_ffmpeg_expr(keyframes, "opacity", 1.0, "(N/" + number_text(fps) + ")");
  return "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='alpha(X,Y)*(" + e + ")'";
}

namespace {

// The animation's duration as written into the expression: the layer's value unless it reads as false,
// else 0.5; at least 0.01.
std::string slide_duration(const Json& layer, const char* key) {
  Json d = 0.5;
  if (auto it = layer.find(key); it != layer.end() && !pycompat::reads_as_false(*it)) {
    if (!it->is_number()) throw std::invalid_argument(std::string("'") + key + "' must be a number");
    d = *it;
  }
  if (d.get<double>() < 0.01) d = 0.01;
  return number_text(d);
}

std::string slide_part(const std::string& time_left, const std::string& d) {
  const std::string p = "min(1,max(0," + time_left + "/" + d + "))";
  return "if(lt(" + time_left + "," + d + "),pow(1-" + p + ",2)*0.6,0)";
}

bool is_slide(const Json& layer, const char* key) {
  auto it = layer.find(key);
  return it != layer.end() && it->is_string() && it->get<std::string>() == "slide";
}

}  // namespace

std::string _text_slide_offset_expr(const Json& layer, const std::string& local_t, double clip_duration_s) {
  if (!layer.is_object()) throw std::invalid_argument("a layer must be an object");
  std::vector<std::string> parts;
  if (is_slide(layer, "animation_in")) {
    parts.push_back(slide_part(local_t, slide_duration(layer, "animation_in_duration_s")));
  }
  if (is_slide(layer, "animation_out")) {
    const std::string remaining = "(" + number_text(clip_duration_s) + "-" + local_t + ")";
    parts.push_back(slide_part(remaining, slide_duration(layer, "animation_out_duration_s")));
  }
  if (parts.empty()) return "0";
  return parts.size() == 1 ? parts[0] : parts[0] + "+" + parts[1];
}

}  // namespace kovtan::compositing
