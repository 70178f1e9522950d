// Finding a lost target again along its pass: the stored appearance first, the target kind's detector
// second, every frame at first and at a stride after that.
#include <algorithm>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "common/pycompat.h"
#include "tracking/track_job.h"

namespace kovtan::trackpro {

std::optional<std::string> _seed_kind(const cv::Mat& color, const Quad& quad, const reacquire::DetectorSet* detectors) {
  if (!detectors) return std::nullopt;
  const auto box = _bounding_box(quad);
  if (detectors->face && detectors->face->available()) {
    for (const auto& d : detectors->face->detect(color)) {
      if (reacquire::_iou(d.box(), box) >= 0.3) return "face";
    }
  }
  if (detectors->general && detectors->general->available()) {
    for (const auto& d : detectors->general->detect(color, {"person"})) {
      if (reacquire::_iou(d.box(), box) >= 0.3) return "person";
    }
  }
  return std::nullopt;
}

std::optional<Quad> _detector_quad(const cv::Mat& color, const Quad& last_quad, const std::string& kind,
                                   reacquire::DetectorSet& detectors, const cv::Mat& hist) {
  const auto last_box = _bounding_box(last_quad);
  std::vector<reacquire::DetectionBox> cands;
  if (kind == "face") {
    if (!detectors.face) return std::nullopt;
    cands = detectors.face->detect(color);
  } else {
    if (!detectors.general) return std::nullopt;
    cands = detectors.general->detect(color, {"person"});
  }
  if (!detectors.rank_candidates) throw std::logic_error("the detector set has no candidate ranking");
  reacquire::RankCues cues;
  cues.frame_bgr = color;
  cues.reference_hist = hist;
  if (kind == "person") {
    cues.reid = detectors.reid.get();
    cues.reference_embedding = detectors._embedding ? &*detectors._embedding : nullptr;
  }
  const auto ranked = detectors.rank_candidates(cands, last_box, std::nullopt, cues);
  if (ranked.empty()) return std::nullopt;
  const reacquire::DetectionBox& b = ranked.front();
  // A box without area (no width, say) cannot seed a tracker.
  if (std::max(0.0, b.x1 - b.x0) * std::max(0.0, b.y1 - b.y0) < 36.0) return std::nullopt;
  const float x0 = static_cast<float>(b.x0), y0 = static_cast<float>(b.y0);
  const float x1 = static_cast<float>(b.x1), y1 = static_cast<float>(b.y1);
  return Quad{cv::Point2f(x0, y0), cv::Point2f(x1, y0), cv::Point2f(x1, y1), cv::Point2f(x0, y1)};
}

std::pair<long long, long long> _search_strides(const TrackConfig& cfg, double fps) {
  return {pycompat::py_round_int(cfg.dense_search_s * fps),
          std::max(1LL, pycompat::py_round_int(cfg.sparse_search_step_s * fps))};
}

std::optional<std::pair<long long, Quad>> TrackJob::_reacquire(const std::vector<long long>& idxs, long long k_from,
                                                               const Quad& last_quad, int budget) {
  const auto [dense, stride] = _search_strides(cfg, fps);
  const long long n = static_cast<long long>(idxs.size());
  const double last_area = _area(last_quad);
  for (long long k = k_from; k < n && budget > 0;) {
    const cv::Mat color = src->color(idxs[k]);
    if (color.empty()) return std::nullopt;
    cv::Mat gray;
    cv::cvtColor(color, gray, cv::COLOR_BGR2GRAY);
    std::optional<Quad> quad = fingerprint->find(gray, cfg, last_area).quad;
    if (!quad && kind && detectors) quad = _detector_quad(color, last_quad, *kind, *detectors, fingerprint->hist);
    if (quad) return std::make_pair(k, *quad);
    const long long step = k - k_from < dense ? 1 : stride;
    for (long long t = 0; t < step; ++t) _tick("search", k, n);
    k += step;
  }
  return std::nullopt;
}

}  // namespace kovtan::trackpro
