#include "tracking/fingerprint_build.h"

#include <stdexcept>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tracking/array_base64.h"
#include "tracking/canonical_patch.h"

namespace kovtan::trackpro {
namespace {

cv::Mat region_mask(const cv::Size& size, const Quad& q) {
  cv::Mat mask = cv::Mat::zeros(size, CV_8U);
  std::vector<cv::Point> poly;
  for (const auto& p : q) poly.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));  // truncation
  cv::fillConvexPoly(mask, poly, cv::Scalar(255));
  return mask;
}

// Keypoint positions in canonical coordinates of size fw x fh.
cv::Mat canonical_positions(const std::vector<cv::KeyPoint>& kps, const Quad& q, int fw, int fh) {
  if (kps.empty()) return cv::Mat(0, 2, CV_32F);
  cv::Mat pts(static_cast<int>(kps.size()), 2, CV_32F);
  for (int i = 0; i < pts.rows; ++i) {
    pts.at<float>(i, 0) = kps[i].pt.x;
    pts.at<float>(i, 1) = kps[i].pt.y;
  }
  cv::Mat inv;
  if (cv::invert(_canon_h(q, fw, fh), inv, cv::DECOMP_LU) == 0.0) {
    throw std::runtime_error("the region's canonical homography is singular");
  }
  return _apply(inv, pts);
}

cv::Mat hue_saturation_hist(const cv::Mat& hsv) {
  const int channels[] = {0, 1};
  const int bins[] = {30, 32};
  const float hue_range[] = {0.0f, 180.0f};
  const float sat_range[] = {0.0f, 256.0f};
  const float* ranges[] = {hue_range, sat_range};
  cv::Mat hist;
  cv::calcHist(&hsv, 1, channels, cv::Mat(), hist, 2, bins, ranges, true, false);
  cv::normalize(hist, hist, 0, 1, cv::NORM_MINMAX);
  return hist;
}

}  // namespace

cv::Ptr<cv::ORB> _orb(int nfeatures) {
  cv::Ptr<cv::ORB> orb = cv::ORB::create(nfeatures);
  orb->setFastThreshold(10);
  return orb;
}

cv::Mat _patch_color(const cv::Mat& color, const Quad& q, int cw, int ch) { return _patch(color, q, cw, ch); }

Json build_fingerprint(const cv::Mat& color_frame, const Quad& q, const TrackConfig& cfg) {
  cv::Mat gray;
  cv::cvtColor(color_frame, gray, cv::COLOR_BGR2GRAY);
  const CanonSize f = _canon_size(q, cfg.fingerprint_long_side);
  std::vector<cv::KeyPoint> kps;
  cv::Mat desc;
  _orb(600)->detectAndCompute(gray, region_mask(gray.size(), q), kps, desc);
  const cv::Mat pts = canonical_positions(kps, q, f.cw, f.ch);
  if (desc.empty()) desc = cv::Mat(0, 32, CV_8U);
  const CanonSize t = _canon_size(q, cfg.template_long_side);
  const cv::Mat templ = _patch(gray, q, t.cw, t.ch);
  cv::Mat hsv;
  cv::cvtColor(_patch_color(color_frame, q, t.cw, t.ch), hsv, cv::COLOR_BGR2HSV);
  const cv::Mat hist = hue_saturation_hist(hsv);
  std::vector<std::uint8_t> png;
  const bool ok = cv::imencode(".png", templ, png);
  Json rec = Json::object();
  rec["v"] = 1;
  rec["fw"] = f.cw;
  rec["fh"] = f.ch;
  rec["tw"] = t.cw;
  rec["th"] = t.ch;
  rec["n"] = pts.rows;
  rec["kp"] = _b64(pts);
  rec["desc"] = _b64(desc);
  rec["hist"] = _b64(hist);
  rec["template"] = ok ? base64_encode(png.data(), png.size()) : std::string();
  return rec;
}

}  // namespace kovtan::trackpro
