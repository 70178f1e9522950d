#include "tracking/track_spec.h"

#include <cmath>
#include <stdexcept>

#include "common/errors.h"
#include "common/pycompat.h"
#include "tracking/track_config.h"

namespace kovtan::trackpro {
namespace {

const Json* present(const Json& spec, const char* key) {
  if (!spec.is_object() || !spec.contains(key)) return nullptr;
  const Json& v = spec[key];
  return v.is_null() ? nullptr : &v;
}

const Json* truthy(const Json& spec, const char* key) {
  const Json* v = present(spec, key);
  return v && !pycompat::reads_as_false(*v) ? v : nullptr;
}

}  // namespace

long long _frame_on_screen(double seconds, double fps) {
  // Half a millisecond covers a start rounded to milliseconds; the rest covers the arithmetic of k / fps.
  constexpr double kLateS = 0.0006;
  return static_cast<long long>(std::floor((seconds + kLateS) * fps));
}

std::optional<long long> _spec_frame(const Json& spec, const char* time_key, const char* frame_key, double fps,
                                     TimeToFrame rule) {
  if (const Json* t = present(spec, time_key)) {
    const auto s = pycompat::to_float(*t);
    if (!s || t->is_string()) throw std::invalid_argument(std::string(time_key) + " is not a number");
    return rule == TimeToFrame::on_screen ? _frame_on_screen(*s, fps) : pycompat::py_round_int(*s * fps);
  }
  if (const Json* f = present(spec, frame_key)) {
    const auto i = f->is_string() ? std::nullopt : pycompat::to_int(*f);
    if (!i) throw std::invalid_argument(std::string(frame_key) + " is not a number");
    return *i;
  }
  return std::nullopt;
}

std::string _spec_mode(const Json& spec) {
  const Json* m = truthy(spec, "mode");
  if (!m) return "transform";
  if (!m->is_string() || !is_mode(m->get_ref<const std::string&>())) throw TrackError(mode_error_message());
  return m->get<std::string>();
}

std::vector<double> _spec_box(const Json& spec) {
  const Json* b = truthy(spec, "seed_box_norm");
  std::vector<double> box;
  if (b && b->is_array()) {
    for (const Json& v : *b) {
      if (!v.is_number()) throw TrackError(kMsgBadBox);
      box.push_back(v.get<double>());
    }
  }
  if (box.size() != 4 || !(0.0 <= box[0] && box[0] < box[2] && box[2] <= 1.0) ||
      !(0.0 <= box[1] && box[1] < box[3] && box[3] <= 1.0)) {
    throw TrackError(kMsgBadBox);
  }
  return box;
}

double _spec_real(const Json& spec, const char* key) {
  const Json* v = truthy(spec, key);
  if (!v) return 0.0;
  const auto d = v->is_string() ? std::nullopt : pycompat::to_float(*v);
  if (!d) throw std::invalid_argument(std::string(key) + " is not a number");
  return *d;
}

bool _spec_reacquire(const Json& spec) {
  if (!spec.is_object() || !spec.contains("reacquire")) return true;
  return !pycompat::reads_as_false(spec["reacquire"]);
}

std::string _spec_direction(const Json& spec) {
  const Json* d = truthy(spec, "direction");
  if (!d) return "both";
  return d->is_string() ? d->get<std::string>() : std::string();
}

std::optional<Json> _spec_fingerprint(const Json& spec) {
  const Json* f = truthy(spec, "fingerprint");
  if (!f) return std::nullopt;
  return *f;
}

}  // namespace kovtan::trackpro
