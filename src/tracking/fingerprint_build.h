// The appearance fingerprint of a marked region, as a FingerprintData record (an ordered JSON object):
//   v 1; fw, fh the canonical size at fingerprint_long_side in which keypoint positions are stored;
//   tw, th the template size at template_long_side; n keypoints; kp base64 of n x 2 float32 canonical
//   positions; desc base64 of n x 32 ORB descriptor bytes; hist base64 of the 30 x 32 float32 hue-saturation
//   histogram (min-max normalised); template base64 of a PNG of the th x tw grey template ("" when PNG
//   encoding failed).
// The record leaves the engine in a track result and comes back unchanged in a later job, so its layout is
// fixed. Thread-safety: pure functions.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "common/json.h"
#include "tracking/quad.h"
#include "tracking/track_config.h"

namespace kovtan::trackpro {

// Builds the record from the seed frame (8-bit BGR at tracking size) and the seed quad. Descriptors come from
// the unrectified frame inside the quad; positions are carried into canonical coordinates. Throws what
// OpenCV throws, and std::runtime_error for a quad whose canonical homography cannot be inverted.
Json build_fingerprint(const cv::Mat& color_frame, const Quad& q, const TrackConfig& cfg = TrackConfig{});

// A fresh ORB detector keeping at most `nfeatures` keypoints, FAST threshold 10; the builder uses 600 and
// the search 2500, configured alike otherwise so their descriptors compare.
cv::Ptr<cv::ORB> _orb(int nfeatures);

// The canonical patch of a colour frame (3 channels sampled alike).
cv::Mat _patch_color(const cv::Mat& color, const Quad& q, int cw, int ch);

}  // namespace kovtan::trackpro
