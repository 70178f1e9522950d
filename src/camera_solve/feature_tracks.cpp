#include "camera_solve/feature_tracks.h"

#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "common/errors.h"

namespace kovtan::camsolve {

namespace {

const cv::Point2f kNaN(std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN());

void pyr_lk(const cv::Mat& from, const cv::Mat& to, const std::vector<cv::Point2f>& pts, std::vector<cv::Point2f>& out,
            std::vector<uchar>& status) {
  std::vector<float> err;
  out.clear();
  cv::calcOpticalFlowPyrLK(from, to, pts, out, status, err, cv::Size(21, 21), 3,
                           cv::TermCriteria(cv::TermCriteria::EPS | cv::TermCriteria::COUNT, 30, 0.01));
}

}  // namespace

bool _survives(bool forward_ok, bool backward_ok, cv::Point2f prev, cv::Point2f back, cv::Point2f next, int w, int h,
               double fb_thresh) {
  if (!forward_ok || !backward_ok) return false;
  const double fb = std::hypot(static_cast<double>(back.x) - prev.x, static_cast<double>(back.y) - prev.y);
  if (!(fb < fb_thresh)) return false;
  return next.x >= 2 && next.x < w - 2 && next.y >= 2 && next.y < h - 2;
}

FeatureTracker::FeatureTracker(int frames, int width, int height, const SolveConfig& cfg)
    : frames_(frames), w_(width), h_(height), cfg_(cfg) {}

void FeatureTracker::add_live(const cv::Point2f& p, int frame_idx) {
  slots_.emplace_back(static_cast<std::size_t>(frames_), kNaN);
  slots_.back()[static_cast<std::size_t>(frame_idx)] = p;
  live_ids_.push_back(static_cast<long long>(slots_.size()) - 1);
  live_pts_.push_back(p);
}

void FeatureTracker::detect(const cv::Mat& gray, int frame_idx) {
  const long long want = cfg_.max_features - static_cast<long long>(live_ids_.size());
  if (static_cast<double>(want) < 0.15 * cfg_.max_features) return;
  cv::Mat mask(h_, w_, CV_8UC1, cv::Scalar(255));
  for (const cv::Point2f& p : live_pts_) {
    cv::circle(mask, cv::Point(static_cast<int>(p.x), static_cast<int>(p.y)), cfg_.min_distance, cv::Scalar(0), -1);
  }
  std::vector<cv::Point2f> corners;
  cv::goodFeaturesToTrack(gray, corners, static_cast<int>(want), 0.01, cfg_.min_distance, mask);
  for (const cv::Point2f& c : corners) add_live(c, frame_idx);
}

void FeatureTracker::flow(const cv::Mat& prev, const cv::Mat& next, int i) {
  if (live_pts_.empty()) return;
  std::vector<cv::Point2f> fwd, back;
  std::vector<uchar> fwd_ok, back_ok;
  pyr_lk(prev, next, live_pts_, fwd, fwd_ok);
  pyr_lk(next, prev, fwd, back, back_ok);
  std::vector<long long> ids;
  std::vector<cv::Point2f> pts;
  for (std::size_t k = 0; k < live_pts_.size(); ++k) {
    if (!_survives(fwd_ok[k] == 1, back_ok[k] == 1, live_pts_[k], back[k], fwd[k], w_, h_, cfg_.fb_thresh)) continue;
    ids.push_back(live_ids_[k]);
    pts.push_back(fwd[k]);
    slots_[static_cast<std::size_t>(live_ids_[k])][static_cast<std::size_t>(i)] = fwd[k];
  }
  live_ids_ = std::move(ids);
  live_pts_ = std::move(pts);
}

TrackArray FeatureTracker::array() const {
  TrackArray out(frames_, static_cast<int>(slots_.size()));
  for (int k = 0; k < out.features; ++k) {
    for (int i = 0; i < frames_; ++i) out.at(i, k) = slots_[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)];
  }
  return out;
}

TrackArray track_features(const std::vector<cv::Mat>& grays, const SolveConfig& cfg, const ProgressFn& on_progress,
                          const StopFn& should_stop) {
  if (grays.empty()) throw SolveError(kTooLittleDetail);
  const int F = static_cast<int>(grays.size());
  FeatureTracker tracker(F, grays[0].cols, grays[0].rows, cfg);
  tracker.detect(grays[0], 0);
  for (int i = 1; i < F; ++i) {
    if (should_stop && should_stop()) throw SolveError(kStopped);
    tracker.flow(grays[static_cast<std::size_t>(i - 1)], grays[static_cast<std::size_t>(i)], i);
    if ((cfg.replenish_every > 0 && i % cfg.replenish_every == 0) || static_cast<double>(tracker.live_count()) < 0.5 * cfg.max_features) {
      tracker.detect(grays[static_cast<std::size_t>(i)], i);
    }
    if (on_progress && i % 10 == 0) on_progress(0.5 * i / F);
  }
  if (tracker.slot_count() == 0) throw SolveError(kTooLittleDetail);
  return tracker.array();
}

}  // namespace kovtan::camsolve
