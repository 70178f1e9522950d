#include "compositing/keyframe_expr.h"

#include <cmath>
#include <stdexcept>

#include "common/pycompat.h"
#include "compositing/keyframes.h"

namespace kovtan::compositing {

std::string number_text(const Json& value) {
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) return number_text(value.get<double>());
  throw std::invalid_argument("only numbers can be written into an expression, not " + json::dumps(value));
}

std::string number_text(double value) {
  if (!std::isfinite(value)) throw std::invalid_argument("only finite numbers can be written into an expression");
  return pycompat::py_float_str(value);
}

std::string _num(const Json& value) { return "(" + number_text(value) + ")"; }

namespace {

// The keyframe's value of `field`, or the default; a present value must be a number.
Json field_value(const Json& kf, const std::string& field, const Json& default_value) {
  auto it = kf.find(field);
  if (it == kf.end()) return default_value;
  if (!it->is_number()) throw std::invalid_argument("keyframe '" + field + "' must be a number");
  return *it;
}

// t1 - t0, integer when both are integers (so 2 - 0 is written (2), as the times were).
Json span_of(const Json& t0, const Json& t1) {
  if (t0.is_number_integer() && t1.is_number_integer()) return t1.get<long long>() - t0.get<long long>();
  return t1.get<double>() - t0.get<double>();
}

std::string eased_progress(const std::string& ease, const std::string& f) {
  if (ease == "ease_in") return "((" + f + ")*(" + f + "))";
  if (ease == "ease_out") return "(1-(1-(" + f + "))*(1-(" + f + ")))";
  if (ease == "ease_in_out") return "((" + f + ")*(" + f + ")*(3-2*(" + f + ")))";
  return f;
}

}  // namespace

std::string _compile_keyframes_to_ffmpeg_expr(const Json& keyframes, const std::string& field,
                                              const Json& default_value, const std::string& time_var) {
  const std::string tv = "(" + time_var + ")";
  const Json kfs = sorted_keyframes(keyframes);
  if (kfs.empty()) return _num(default_value);
  std::string e = _num(field_value(kfs.front(), field, default_value));
  for (size_t i = 0; i + 1 < kfs.size(); ++i) {
    const Json& k0 = kfs[i];
    const Json& k1 = kfs[i + 1];
    const Json& t0 = k0["t"];
    const Json& t1 = k1["t"];
    const Json span = span_of(t0, t1);
    if (!(span.get<double>() > 0)) continue;
    const std::string a = _num(field_value(k0, field, default_value));
    const std::string b = _num(field_value(k1, field, default_value));
    const std::string f = "(" + tv + "-" + _num(t0) + ")/" + _num(span);
    const std::string p = eased_progress(normalize_ease(k1.contains("ease") ? k1["ease"] : Json()), f);
    const std::string seg = "(" + a + "+(" + b + "-" + a + ")*(" + p + "))";
    e = "if(between(" + tv + "," + _num(t0) + "," + _num(t1) + ")," + seg + "," + e + ")";
  }
  const Json& last = kfs.back();
  return "if(gte(" + tv + "," + _num(last["t"]) + ")," + _num(field_value(last, field, default_value)) + "," + e +
         ")";
}

long long rotate_canvas_side(long long src_w, long long src_h) {
  long long side = static_cast<long long>(std::ceil(std::hypot(static_cast<double>(src_w), static_cast<double>(src_h))));
  return side % 2 == 1 ? side + 1 : side;
}

bool keyframes_turn(const Json& keyframes) {
  bool turns = false;
  if (keyframes.is_array()) {
    for (const auto& kf : keyframes) {
      if (pycompat::py_round(keyframe_number(kf, "rotation", 0.0), 6) != 0.0) turns = true;
    }
  } else if (!keyframes.is_null()) {
    throw std::invalid_argument("keyframes must be a list");
  }
  return turns;
}

std::string _fixed_canvas_rotate(const std::string& label_in, const std::string& label_out, const Json& keyframes,
                                 const std::string& local_t, long long src_w, long long src_h) {
  if (!keyframes_turn(keyframes)) return "[" + label_in + "]null[" + label_out + "];";
  const std::string side = std::to_string(rotate_canvas_side(src_w, src_h));
  const std::string angle = _compile_keyframes_to_ffmpeg_expr(keyframes, "rotation", 0.0, local_t);
  // "fillcolor=none" leaves the uncovered corners as they were in a recycled frame buffer (older, less turned
  // frames show through); a fully transparent fill clears them on every frame.
  return "[" + label_in + "]rotate='(" + angle + ")*PI/180':ow=" + side + ":oh=" + side + ":fillcolor=black@0[" +
         label_out + "];";
}

}  // namespace kovtan::compositing
