// A stored appearance read back from its FingerprintData record (see fingerprint_build.h), and the search
// that finds its target again in a grey frame after the tracker lost it: first ORB features matched into
// the stored canonical keypoints with a RANSAC homography, and only when that finds nothing, the grey
// template correlated at 5 scales x 5 angles and polished by ECC. Whichever answers, its quad must be
// convex, centred inside the frame and of a plausible size. Not finding the target is no error: the
// searches answer (nullopt, 0.0).
// Thread-safety: after construction (and setting seed_scale) an instance is only read; searches make their
// own detectors and matchers, so one instance may be searched from several threads.
#pragma once

#include <array>
#include <optional>

#include <opencv2/core.hpp>

#include "common/json.h"
#include "tracking/quad.h"
#include "tracking/track_config.h"

namespace kovtan::trackpro {

struct FoundQuad {
  std::optional<Quad> quad;  // frame pixels
  double score = 0.0;        // 0.65..1 from features, 0.6..1 from the template, 0.0 when not found
};

// The quad passes the search's checks in frame W x H: strictly convex, centre in [0, W) x [0, H), area in
// [64, 0.9 W H], and, when last_area is given and not zero, area / last_area in [0.12, 8.0].
bool _plausible(const Quad& q, int W, int H, std::optional<double> last_area);

// The template search's trial sizes: the template turned and scaled by rel is warped to `out`
// (max(8, round(t * rel)), half to even) and correlated through `core`, `out` less 18% margins each side.
inline constexpr std::array<double, 5> kTemplateScales = {0.7, 0.85, 1.0, 1.2, 1.45};
inline constexpr std::array<double, 5> kTemplateAngles = {0.0, -15.0, 15.0, -30.0, 30.0};
struct TemplateView {
  cv::Size out;
  cv::Rect core;
};
TemplateView _template_view(int tw, int th, double rel);

// Index of the best of template peaks listed in trial order (scales outer, angles inner): the first strict
// maximum above 0.0, so ties go to the smaller scale, then the earlier angle. nullopt when none is above 0.
std::optional<std::size_t> _best_peak(const std::vector<double>& peaks);

class Fingerprint {
 public:
  // Throws TrackError "This track's saved appearance can't be read": nested over the cause when a value is
  // missing, of the wrong kind or does not decode to whole keypoints, descriptors or the 30 x 32 histogram;
  // without a cause when fw, fh, tw or th lies outside 16..1024 or the keypoint and descriptor counts differ
  // or exceed 2000. A template that is empty, not a PNG, larger than 1024 x 1024 by its header, or that does
  // not decode leaves `templ` empty: the record stays readable without a template search.
  explicit Fingerprint(const Json& data);
  virtual ~Fingerprint() = default;

  int fw = 16, fh = 16;  // canonical feature space of the keypoints
  int tw = 16, th = 16;  // template size as recorded
  cv::Mat pts;           // N x 2 CV_32F
  cv::Mat desc;          // N x 32 CV_8U
  cv::Mat hist;          // 30 x 32 CV_32F
  cv::Mat templ;         // 8-bit grey as decoded; empty when none
  // The target's expected linear size in the searched frame over the template's; the track job sets it.
  double seed_scale = 1.0;

  FoundQuad find(const cv::Mat& gray, const TrackConfig& cfg, std::optional<double> last_area = std::nullopt) const;
  virtual FoundQuad _find_by_features(const cv::Mat& gray, const TrackConfig& cfg) const;
  virtual FoundQuad _find_by_template(const cv::Mat& gray, const TrackConfig& cfg) const;
};

}  // namespace kovtan::trackpro
