// Feature tracks: corners found with goodFeaturesToTrack and followed frame to frame by pyramidal
// Lucas-Kanade flow, each step confirmed by flowing back. Every feature owns one slot (a column of the
// track array) from the frame it was detected to the last frame before it first failed a check; a lost
// feature is never revived, so each column's tracked rows form one unbroken run.
// Thread-safety: one tracker per thread; callbacks run synchronously on the caller's thread.
#pragma once

#include <functional>
#include <vector>

#include <opencv2/core.hpp>

#include "camera_solve/camera_geometry.h"
#include "camera_solve/solve_config.h"

namespace kovtan::camsolve {

using ProgressFn = std::function<void(double)>;
using StopFn = std::function<bool()>;

// Whether a live feature survives one flow step: both flows found it, it flowed back to within fb_thresh
// (strictly) of where it was, and it stays at least 2 px inside the frame (2 ≤ x < w − 2, likewise y).
bool _survives(bool forward_ok, bool backward_ok, cv::Point2f prev, cv::Point2f back, cv::Point2f next, int w, int h,
               double fb_thresh);

// The growing state of one track_features call: slots (columns of F rows) and the live set.
class FeatureTracker {
 public:
  FeatureTracker(int frames, int width, int height, const SolveConfig& cfg);

  // Tops the live set up with corners of `gray` (frame `frame_idx`), unless more than 85 % of
  // max_features are live. New corners get new slots in the detector's order.
  void detect(const cv::Mat& gray, int frame_idx);

  // Flows the live set from `prev` to `next` (frame i) and keeps the survivors, writing row i.
  void flow(const cv::Mat& prev, const cv::Mat& next, int i);

  // Seeds the live set directly (tests of the top-up rule).
  void add_live(const cv::Point2f& p, int frame_idx);

  std::size_t live_count() const { return live_ids_.size(); }
  std::size_t slot_count() const { return slots_.size(); }
  TrackArray array() const;

 private:
  int frames_, w_, h_;
  SolveConfig cfg_;
  std::vector<std::vector<cv::Point2f>> slots_;
  std::vector<long long> live_ids_;
  std::vector<cv::Point2f> live_pts_;
};

// The track array of the grey frames (8-bit, all one size, at least one). Throws SolveError "Stopped" when
// should_stop answers true (asked before each frame's flow, never before frame 0's detection), and "This
// shot has too little detail to solve" after the last frame when no corner was ever found. on_progress
// receives 0.5 × i / F after each frame i that is a multiple of 10.
TrackArray track_features(const std::vector<cv::Mat>& grays, const SolveConfig& cfg = {},
                          const ProgressFn& on_progress = {}, const StopFn& should_stop = {});

}  // namespace kovtan::camsolve
