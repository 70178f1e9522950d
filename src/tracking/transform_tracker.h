// Follows one region, held as a quad, from one grey frame to the next. Each step moves feature points from
// the last accepted frame by forward-backward pyramidal Lucas-Kanade flow, fits a motion model (similarity;
// a homography first in "perspective" mode; a median translation as the last resort), and accepts the moved
// quad when it is plausible and still looks like the last accepted patch and the reference patch. Otherwise
// a template search around the predicted position is tried. After `lost_patience` consecutive rejections
// the target counts as lost from the first of them (`lost_at`). Every `refine_every`-th step of an unbroken
// accepted run is snapped onto the reference patch by ECC.
// A rejected step changes nothing but the counters: the next step tracks from the last accepted frame.
// Thread-safety: one thread per tracker; frames handed in are never modified.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tracking/quad.h"
#include "tracking/track_config.h"

namespace kovtan::trackpro {

// The flow window for a region of side `side` px: 2 floor(side / 8) + 1 kept within 11..31.
int _flow_window(double side);
// Confidence of an accepted flow step: 0.5 min(1, ratio / 0.6) + 0.5 max(0, sim), clamped to 0..1.
double _flow_confidence(double ratio, double sim);
// How many of the warning signs hold: inlier ratio < 0.25, similarity to the last patch < 0.5, and (with a
// textured reference) similarity to the reference < 0.15. Two or more reject the flow candidate.
int _warning_signs(double ratio, double sim, bool ref_ok, double ref_sim);

// The template search's window: the box (x0, y0, x1, y1) shifted by the velocity rounded half to even and
// grown by max(24, 0.6 x its longer side), clipped to the frame.
cv::Rect _search_window(int x0, int y0, int x1, int y1, cv::Point2f velocity, int W, int H);

class TransformTracker {
 public:
  // Builds the tracker on `gray` (8-bit, one channel) for `quad`; `mode` is one of MODES (not checked).
  TransformTracker(const cv::Mat& gray, const Quad& quad, std::string mode, const TrackConfig& cfg);
  virtual ~TransformTracker() = default;

  struct Step {
    Quad quad;
    double conf = 0.0;
  };
  // The next frame of the pass: the new quad and the step's confidence, or nullopt when rejected.
  std::optional<Step> step(const cv::Mat& gray);

  TrackConfig cfg;
  std::string mode;
  Quad quad;                 // last accepted
  int cw = 16, ch = 16;      // canonical patch size
  cv::Mat ref;               // reference patch from the construction frame
  bool ref_ok = false;       // the reference has texture (std >= 8)
  cv::Mat last_gray;         // frame of the last accepted step
  cv::Mat last_patch;
  cv::Point2f velocity{0.0f, 0.0f};
  std::vector<cv::Point2f> points;  // features to follow, positions in last_gray
  long long k = 0;           // steps so far, rejected ones included
  long long good_run = 0;
  long long bad_run = 0;
  std::optional<long long> first_bad;
  std::optional<long long> lost_at;  // never cleared once set

  struct Estimate {
    Quad quad;
    std::vector<cv::Point2f> inliers;
    double ratio = 0.0;
  };
  std::vector<cv::Point2f> _detect(const cv::Mat& gray) const;
  // The surviving points in last_gray and in gray, same order; nullopt when there is nothing to follow.
  std::optional<std::pair<std::vector<cv::Point2f>, std::vector<cv::Point2f>>> _flow(const cv::Mat& gray) const;
  std::optional<Estimate> _estimate(const std::vector<cv::Point2f>& p0, const std::vector<cv::Point2f>& p1) const;
  std::optional<Step> _search_patch(const cv::Mat& gray) const;
  virtual Quad _refine(const cv::Mat& gray, const Quad& q) const;
  bool _valid(const Quad& q, const cv::Mat& gray) const;

 private:
  // A frame's flow pyramid (levels with their derivatives, padded for the window it was built for). Each
  // frame's is built once and serves both directions of its step and, once accepted, the next step.
  struct FlowPyramid {
    cv::Mat frame;  // held, so that no other frame can take its address while the pyramid is kept
    int win = 0;
    std::vector<cv::Mat> levels;
  };
  // The kept pyramid of `frame` for `win` (`slot` tells which), or a new one built into `slot`.
  const std::vector<cv::Mat>& flow_pyramid(const cv::Mat& frame, int win, int& slot) const;
  mutable FlowPyramid pyramids_[2];
};

}  // namespace kovtan::trackpro
