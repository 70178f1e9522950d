// The track job: checks, set-up, the direction passes with loss and re-acquisition, and the result.
#include "tracking/track_job.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "tracking/fingerprint_build.h"
#include "tracking/track_spec.h"
#include "tracking/transform_tracker.h"

namespace kovtan::trackpro {
namespace {

struct PassOutcome {
  std::vector<Segment> segments;
  std::vector<long long> lost_frames;
  std::vector<long long> reacquired;
};

// One direction pass from the marked frame (position 0 of run.idxs).
void run_pass(TrackJob& job, const Run& run, const cv::Mat& seed_gray, const Quad& seed_quad,
              const Json& spec, PassOutcome& out) {
  const std::vector<long long>& idxs = run.idxs;
  const long long n = static_cast<long long>(idxs.size());
  if (n < 2) return;
  double angle_cell = 0.0;
  auto tracker = std::make_unique<TransformTracker>(seed_gray, seed_quad, job.mode, job.cfg);
  Segment current{job._sample(idxs[0], seed_quad, 1.0, angle_cell)};
  int budget = job.cfg.max_reacquires;
  long long k = 1;
  while (k < n) {
    const long long f = idxs[k];
    const cv::Mat gray = job.src->gray(f);
    if (gray.empty()) break;
    const auto out_step = tracker->step(gray);
    job._tick(run.direction, k, n);
    if (out_step) {
      current.push_back(job._sample(f, out_step->quad, out_step->conf, angle_cell));
      job._point(current.back());
      ++k;
      continue;
    }
    if (!tracker->lost_at) {
      ++k;
      continue;
    }
    const long long lost_k = k - (tracker->k - *tracker->lost_at);
    const long long g = idxs[lost_k];
    out.segments.push_back(std::move(current));
    current.clear();
    out.lost_frames.push_back(g);
    job.emit("lost", Json{{"frame_idx", g}});
    std::optional<std::pair<long long, Quad>> found;
    if (_spec_reacquire(spec)) found = job._reacquire(idxs, lost_k, tracker->quad, budget);
    if (!found) break;
    budget -= 1;
    k = found->first;
    const Quad& quad = found->second;
    const long long fr = idxs[k];
    const cv::Mat found_gray = job.src->gray(fr);
    if (found_gray.empty()) break;  // the video ended there after all
    tracker = std::make_unique<TransformTracker>(found_gray, quad, job.mode, job.cfg);
    angle_cell = _edge_angle(quad) - job.seed_angle;
    current = Segment{job._sample(fr, quad, 0.6, angle_cell)};
    out.reacquired.push_back(fr);
    job.emit("reacquired", Json{{"frame_idx", fr}});
    ++k;
  }
  if (!current.empty()) out.segments.push_back(std::move(current));
}

}  // namespace

std::vector<Segment> _join_segments(std::vector<Segment> segments, long long seed, int min_frames) {
  std::vector<Segment> kept;
  for (Segment& s : segments) {
    if (s.empty()) continue;
    std::stable_sort(s.begin(), s.end(), [](const TrackSample& a, const TrackSample& b) { return a.i < b.i; });
    const bool has_seed = std::any_of(s.begin(), s.end(), [seed](const TrackSample& p) { return p.i == seed; });
    if (static_cast<int>(s.size()) >= min_frames || has_seed) kept.push_back(std::move(s));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Segment& a, const Segment& b) { return a.front().i < b.front().i; });
  std::vector<Segment> joined;
  for (Segment& s : kept) {
    if (!joined.empty() && joined.back().back().i == s.front().i) {
      joined.back().insert(joined.back().end(), s.begin() + 1, s.end());
    } else {
      joined.push_back(std::move(s));
    }
  }
  return joined;
}

Json run_track_job(const std::string& video_path, const Json& spec, EventCallback on_event, const TrackConfig& cfg,
                   const reacquire::DetectorSet* detectors, StopTest should_stop) {
  TrackJob job;
  job.cfg = cfg;
  job.on_event = std::move(on_event);
  job.should_stop = std::move(should_stop);
  job.mode = _spec_mode(spec);
  const std::vector<double> box = _spec_box(spec);

  job.src = std::make_unique<FrameSource>(video_path, cfg);
  FrameSource& src = *job.src;
  job.fps = src.fps;
  job.W = src.width;
  job.H = src.height;
  if (src.total <= 0) throw TrackError(kMsgNoFrames);
  const long long seed = _spec_frame(spec, "seed_time_s", "seed_frame_idx", job.fps).value_or(0);
  const long long start = std::max(0LL, _spec_frame(spec, "range_start_s", "range_start_frame", job.fps).value_or(0));
  long long end = std::min(
      src.total,
      _spec_frame(spec, "range_end_s", "range_end_frame", job.fps, TimeToFrame::nearest).value_or(src.total));
  cv::Mat seed_color;
  if (start <= seed && seed < end) seed_color = src.color(seed);
  if (seed_color.empty()) throw TrackError(kMsgSeedOutside);
  seed_color = seed_color.clone();  // held for the whole job: a copy does not keep its chunk's block alive
  end = std::min(end, src.total);

  const Quad seed_quad = _quad_from_box(box, job.W, job.H);
  if (_area(seed_quad) < 36.0) throw TrackError(kMsgTooSmall);
  cv::Mat seed_gray;
  cv::cvtColor(seed_color, seed_gray, cv::COLOR_BGR2GRAY);
  // A negative reference area has no square root: it counts as absent.
  const double ref_area_norm = std::max(0.0, _spec_real(spec, "ref_area_norm"));
  job.ref_area = ref_area_norm * job.W * job.H;
  if (job.ref_area == 0.0) job.ref_area = _area(seed_quad);

  const std::optional<Json> stored = _spec_fingerprint(spec);
  const Json fp_data = stored ? *stored : build_fingerprint(seed_color, seed_quad, cfg);
  job.fingerprint = std::make_unique<Fingerprint>(fp_data);
  const double captured_area = stored ? job.ref_area : _area(seed_quad);
  job.fingerprint->seed_scale =
      std::sqrt(captured_area / std::max(job.fingerprint->tw * job.fingerprint->th, 1));
  job.base_rot = _spec_real(spec, "base_rotation_deg");
  job.seed_angle = _edge_angle(seed_quad);

  if (detectors) job.detectors = *detectors;  // the job's own copy
  if (_spec_reacquire(spec)) job.kind = _seed_kind(seed_color, seed_quad, detectors);
  if (job.kind == "person" && job.detectors->reid && job.detectors->reid->available()) {
    job.detectors->_embedding = job.detectors->reid->embed(seed_color, _bounding_box(seed_quad));
  }

  const std::string direction = _spec_direction(spec);
  std::vector<Run> runs;
  if (direction == "both" || direction == "forward") {
    Run r{"forward", {}};
    for (long long i = seed; i < end; ++i) r.idxs.push_back(i);
    runs.push_back(std::move(r));
  }
  if (direction == "both" || direction == "backward") {
    Run r{"backward", {}};
    for (long long i = seed; i >= start; --i) r.idxs.push_back(i);
    runs.push_back(std::move(r));
  }
  job.total_steps = _total_steps(runs);
  job.emit("track_start", Json{{"total_frames", src.total}, {"seed_frame_idx", seed}, {"fps", job.fps}});

  PassOutcome out;
  for (const Run& run : runs) run_pass(job, run, seed_gray, seed_quad, spec, out);

  const std::vector<Segment> joined = _join_segments(std::move(out.segments), seed, cfg.min_segment_frames);
  job.emit("done", Json::object());

  Json samples = Json::array();
  for (const Segment& s : joined) {
    Json seg = Json::array();
    for (const TrackSample& p : s) seg.push_back(p.to_json());
    samples.push_back(std::move(seg));
  }
  std::sort(out.reacquired.begin(), out.reacquired.end());
  Json result = Json::object();
  result["samples_by_segment"] = std::move(samples);
  result["lost_at_frame"] = out.lost_frames.empty()
                                ? Json(nullptr)
                                : Json(*std::min_element(out.lost_frames.begin(), out.lost_frames.end()));
  result["reacquired_at_frames"] = out.reacquired;
  result["fps"] = job.fps;
  result["total_frames"] = src.total;
  result["width"] = src.src_width;
  result["height"] = src.src_height;
  result["span"] = Json::array({direction == "forward" ? seed : start, direction == "backward" ? seed + 1 : end});
  result["fingerprint"] = fp_data;
  result["seed_frame_idx"] = seed;
  result["target_kind"] = job.kind ? Json(*job.kind) : Json(nullptr);
  result["mode"] = job.mode;
  return result;
}

}  // namespace kovtan::trackpro
