// The per-frame steps of a track job: samples, progress ticks and point events.
#include <algorithm>
#include <cmath>

#include "common/clock.h"
#include "common/errors.h"
#include "common/pycompat.h"
#include "tracking/track_job.h"

namespace kovtan::trackpro {

Json TrackSample::to_json() const {
  Json j = Json::object();
  j["i"] = i;
  j["t"] = t;
  j["x"] = x;
  j["y"] = y;
  j["s"] = s;
  j["r"] = r;
  j["c"] = c;
  if (q) {
    Json arr = Json::array();
    for (const double v : *q) arr.push_back(v);
    j["q"] = std::move(arr);
  }
  return j;
}

long long _total_steps(const std::vector<Run>& runs) {
  long long steps = 0;
  for (const auto& run : runs) steps += static_cast<long long>(run.idxs.size()) - 1;
  return std::max(1LL, steps);
}

void TrackJob::emit(const std::string& name, const Json& data) const {
  if (on_event) on_event(name, data);
}

TrackSample TrackJob::_sample(long long i, const Quad& quad, double conf, double& angle_state) const {
  const cv::Point2f centre = quad_centre(quad);
  double angle = _edge_angle(quad) - seed_angle;
  const double prev = angle_state;
  while (angle - prev > 180.0) angle -= 360.0;
  while (angle - prev < -180.0) angle += 360.0;
  angle_state = angle;

  const float fw = static_cast<float>(W);
  const float fh = static_cast<float>(H);
  TrackSample p;
  p.i = i;
  p.t = static_cast<double>(i) / fps * 1000.0;
  p.x = static_cast<double>(centre.x / fw);
  p.y = static_cast<double>(centre.y / fh);
  const float area_ratio = static_cast<float>(_area(quad)) / static_cast<float>(ref_area);
  p.s = std::sqrt(static_cast<double>(area_ratio));
  p.r = angle + base_rot;
  p.c = conf;
  if (mode == "position") {
    p.s = 1.0;
    p.r = base_rot;
  }
  if (mode == "perspective") {
    std::array<double, 8> q{};
    for (int c = 0; c < 4; ++c) {
      q[2 * c] = static_cast<double>(quad[c].x / fw);
      q[2 * c + 1] = static_cast<double>(quad[c].y / fh);
    }
    p.q = q;
  }
  return p;
}

void TrackJob::_tick(const std::string& direction_name, long long k, long long n) {
  state.done += 1;
  const double pct =
      std::min(100.0, pycompat::py_round(100.0 * static_cast<double>(state.done) / static_cast<double>(total_steps), 1));
  if (pct - state.last_pct >= 1.0 || pct >= 100.0) {
    state.last_pct = pct;
    Json data = Json::object();
    data["direction"] = direction_name;
    data["pct"] = pycompat::py_round(100.0 * static_cast<double>(k) / static_cast<double>(std::max(1LL, n - 1)), 1);
    data["overall_pct"] = pct;
    emit("progress", data);
  }
  if (should_stop && should_stop()) throw TrackError(kMsgCancelled);
}

void TrackJob::_point(const TrackSample& p) {
  const double now = kovtan::clock().monotonic_s();
  if (now - state.last_point < 0.2) return;
  state.last_point = now;
  Json data = Json::object();
  data["frame_idx"] = p.i;
  data["t"] = pycompat::py_round(p.t, 1);
  data["x"] = pycompat::py_round(p.x, 5);
  data["y"] = pycompat::py_round(p.y, 5);
  data["s"] = pycompat::py_round(p.s, 4);
  data["r"] = pycompat::py_round(p.r, 2);
  emit("point", data);
}

}  // namespace kovtan::trackpro
