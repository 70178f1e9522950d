// Clip and timeline durations. Arithmetic follows the document's numbers: an integer source span stays an
// integer, everything divided becomes a real, and a ramp is summed pair by pair in stored order so every
// renderer places the clip on exactly the same frame.
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/pycompat.h"
#include "timeline/errors.h"
#include "timeline/field_values.h"
#include "timeline/records.h"

namespace kovtan::timeline {
namespace {

__int128 wide_integer(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<__int128>(value.get<std::uint64_t>());
  return static_cast<__int128>(value.get<std::int64_t>());
}

// out - in for two integers, exactly, as an integer of the kind that holds it.
Json integer_span(const Json& out, const Json& in) {
  const __int128 span = wide_integer(out) - wide_integer(in);
  if (span <= 0) return 0.0;
  if (span <= std::numeric_limits<std::int64_t>::max()) return static_cast<std::int64_t>(span);
  if (span <= static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) {
    return static_cast<std::uint64_t>(span);
  }
  return static_cast<double>(span);
}

[[noreturn]] void unplayable_ramp(const Json& clip_id, const Json& t0, const Json& t1, const Json& s0,
                                  const Json& s1) {
  const std::string span =
      json_text::quoted_value_text(t0) + " s and " + json_text::quoted_value_text(t1) + " s of its source";
  const std::string advice = " Give every point of the ramp a speed above 0.";
  if (s0.get<double>() == s1.get<double>()) {
    throw RenderError(clip_owner(clip_id) + " has a speed ramp that stays at speed 0 between " + span +
                      ", so that part would never finish playing." + advice);
  }
  throw RenderError(clip_owner(clip_id) + " has a speed ramp that goes from speed " + json_text::quoted_value_text(s0) +
                    " to " + json_text::quoted_value_text(s1) + " between " + span +
                    "; a ramp cannot pass through zero or reverse." + advice);
}

// Time spent on one pair of points when the speed changes linearly in source time: the integral of 1/speed.
double pair_duration(const Json& clip_id, const SpeedPoint& a, const SpeedPoint& b, double dt) {
  const double s0 = real_of(a.speed(), clip_id, "speed");
  const double s1 = real_of(b.speed(), clip_id, "speed");
  if (s0 == s1) {
    if (s0 == 0) unplayable_ramp(clip_id, a.t_s(), b.t_s(), a.speed(), b.speed());
    return dt / s0;
  }
  const double speed_change = s1 - s0;
  if (speed_change == 0 || s0 == 0) unplayable_ramp(clip_id, a.t_s(), b.t_s(), a.speed(), b.speed());
  const double ratio = s1 / s0;
  if (ratio <= 0) unplayable_ramp(clip_id, a.t_s(), b.t_s(), a.speed(), b.speed());
  return (dt / speed_change) * std::log(ratio);
}

double ramp_duration(const Clip& clip, const std::vector<SpeedPoint>& points) {
  double total = 0.0;
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    const double dt = real_of(points[i + 1].t_s(), clip.id, "t_s") - real_of(points[i].t_s(), clip.id, "t_s");
    if (dt <= 0) continue;  // a pair that goes back in source time adds nothing, whatever its speeds
    total += pair_duration(clip.id, points[i], points[i + 1], dt);
  }
  // The source after the last stored point plays at that point's speed; nothing counts before the first.
  const SpeedPoint& last = points.back();
  const double remaining = clip.source_duration_s().get<double>() - real_of(last.t_s(), clip.id, "t_s");
  if (remaining > 0) {
    total +=
        pycompat::reads_as_false(last.speed()) ? 0.0 : remaining / real_of(last.speed(), clip.id, "speed");
  }
  return total;
}

}  // namespace

Json Clip::source_duration_s() const {
  if (out_point_s.is_number_integer() && in_point_s.is_number_integer()) {
    return integer_span(out_point_s, in_point_s);
  }
  const double span = real_of(out_point_s, id, "out_point_s") - real_of(in_point_s, id, "in_point_s");
  return span > 0 ? span : 0.0;  // NaN falls to 0.0 as well
}

std::vector<SpeedPoint> Clip::speed_points() const {
  std::vector<SpeedPoint> points;
  if (pycompat::reads_as_false(speed_curve)) return points;
  if (!speed_curve.is_array()) {
    throw WrongKindError(clip_owner(id) + " has a speed ramp of " + json_text::quoted_value_text(speed_curve) +
                         ", not a list of points.");
  }
  points.reserve(speed_curve.size());
  for (std::size_t i = 0; i < speed_curve.size(); ++i) {
    const Json& point = speed_curve[i];
    auto which = [&] { return clip_owner(id) + " has speed ramp point " + std::to_string(i + 1); };
    if (!point.is_object()) {
      throw WrongKindError(which() + " set to " + json_text::quoted_value_text(point) +
                           ", which is not a map of \"t_s\" and \"speed\".");
    }
    for (const char* key : {"t_s", "speed"}) {
      if (!point.contains(key)) throw MissingKeyError(which() + " without \"" + key + "\".");
    }
    points.push_back(SpeedPoint{point});
  }
  return points;
}

double Clip::timeline_duration_s() const {
  if (pycompat::reads_as_false(speed_curve)) {
    if (pycompat::reads_as_false(speed)) return 0.0;
    return source_duration_s().get<double>() / real_of(speed, id, "speed");
  }
  return ramp_duration(*this, speed_points());
}

double Clip::timeline_end_s() const {
  return real_of(timeline_start_s, id, "timeline_start_s") + timeline_duration_s();
}

double Timeline::duration_s() const {
  std::optional<double> latest;
  for (const auto& track : tracks) {
    for (const auto& clip : track.clips) {
      const double end = clip.timeline_end_s();
      if (!latest || end > *latest) latest = end;  // the first of equal ends wins, as NaN does
    }
  }
  return latest.value_or(0.0);
}

}  // namespace kovtan::timeline
