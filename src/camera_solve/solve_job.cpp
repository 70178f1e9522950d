#include "camera_solve/solve_job.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "camera_solve/focal_search.h"
#include "common/errors.h"
#include "common/pycompat.h"
#include "tracking/frame_source.h"

namespace kovtan::camsolve {

std::vector<long long> _sample_indices(long long start, long long end, int max_frames) {
  const long long span = end - start;
  const long long stride = std::max(1LL, (span + max_frames - 1) / std::max(1, max_frames));
  std::vector<long long> out;
  for (long long i = start; i < end && static_cast<int>(out.size()) < max_frames; i += stride) out.push_back(i);
  return out;
}

namespace {

// A range bound in seconds as a frame index: the value read as a real, times fps, rounded half-even.
long long frame_at(const Json& value, double fps) {
  const std::optional<double> s = pycompat::to_float(value);
  if (!s) throw std::invalid_argument("a range bound is not a number");
  const double x = *s * fps;
  if (!std::isfinite(x) || std::abs(x) > 9e15) return x < 0 ? std::numeric_limits<long long>::min() / 2 : std::numeric_limits<long long>::max() / 2;
  return pycompat::py_round_int(x);
}

}  // namespace

std::pair<long long, long long> _solve_range(const Json& spec_in, double fps, long long total) {
  const Json spec = spec_in.is_object() ? spec_in : Json::object();
  long long start = 0;
  if (spec.contains("range_start_s") && !pycompat::reads_as_false(spec["range_start_s"])) {
    start = frame_at(spec["range_start_s"], fps);
  }
  long long end = total;
  if (spec.contains("range_end_s") && !spec["range_end_s"].is_null()) end = frame_at(spec["range_end_s"], fps);
  return {std::clamp(start, 0LL, std::max(0LL, total - 1)), std::clamp(end, 1LL, std::max(1LL, total))};
}

Json run_solve_job(const std::string& video_path, const Json& spec_in, const ProgressFn& on_progress,
                   const StopCheck& should_stop, const SolveConfig& cfg) {
  const Json spec = spec_in.is_object() ? spec_in : Json::object();
  trackpro::TrackConfig tcfg;
  tcfg.track_width = cfg.width;
  trackpro::FrameSource src(video_path, tcfg);
  if (src.total < 5) throw SolveError(kVideoTooShort);

  const auto [start, end] = _solve_range(spec, src.fps, src.total);
  if (end - start < 5) throw SolveError(kRangeTooShort);

  std::vector<long long> kept;
  std::vector<cv::Mat> grays;
  for (long long idx : _sample_indices(start, end, cfg.max_frames)) {
    cv::Mat g;
    try {
      g = src.gray(idx);
    } catch (const TrackError&) {
      // A decoder that broke off below the video's end: never solve a shorter range as if it were whole.
      throw SolveError(kFramesUnreadable);
    }
    if (g.empty()) break;
    kept.push_back(idx);
    grays.push_back(std::move(g));
  }
  if (grays.size() < 5) throw SolveError(kFramesUnreadable);

  const TrackArray xy = track_features(grays, cfg, on_progress, should_stop);
  Json result = solve_from_tracks(xy, src.width, src.height, cfg, on_progress, should_stop);
  Json times = Json::array();
  for (long long i : kept) times.push_back(pycompat::py_round(static_cast<double>(i) * 1000.0 / src.fps, 3));
  result.erase("times_ms");
  result.erase("fps");
  result.erase("width");
  result.erase("height");
  result["times_ms"] = times;
  result["fps"] = src.fps;
  result["width"] = src.src_width;
  result["height"] = src.src_height;
  return result;
}

}  // namespace kovtan::camsolve
