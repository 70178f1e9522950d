#include "tracking/ecc_refine.h"

#include <algorithm>
#include <cmath>

#include <opencv2/video/tracking.hpp>

#include "tracking/canonical_patch.h"

namespace kovtan::trackpro {
namespace {

template <typename T>
std::pair<double, double> similarity_of(const cv::Mat& A) {
  const T a = A.at<T>(0, 0), b = A.at<T>(0, 1), c = A.at<T>(1, 0), d = A.at<T>(1, 1);
  const T det = a * d - b * c;
  const double s = std::sqrt(std::max(static_cast<double>(det), 1e-09));
  const T num = c - b;
  const T den = a + d;
  return {s, std::atan2(static_cast<double>(num), static_cast<double>(den))};
}

// [R | target - R p]: a turn by theta and a scaling by s about the patch centre p, landing p where the
// affine warp carries it.
cv::Mat similarity_about_centre(const cv::Mat& warp, int cw, int ch) {
  cv::Mat w;
  warp.convertTo(w, CV_32F);
  const auto [s, theta] = _similarity_of(w);
  const float px = static_cast<float>(cw - 1) / 2.0f;
  const float py = static_cast<float>(ch - 1) / 2.0f;
  const float cs = static_cast<float>(s * std::cos(theta));
  const float sn = static_cast<float>(s * std::sin(theta));
  const float tx = w.at<float>(0, 0) * px + w.at<float>(0, 1) * py + w.at<float>(0, 2);
  const float ty = w.at<float>(1, 0) * px + w.at<float>(1, 1) * py + w.at<float>(1, 2);
  cv::Mat out(2, 3, CV_32F);
  out.at<float>(0, 0) = cs;
  out.at<float>(0, 1) = -sn;
  out.at<float>(1, 0) = sn;
  out.at<float>(1, 1) = cs;
  out.at<float>(0, 2) = tx - (cs * px + -sn * py);
  out.at<float>(1, 2) = ty - (sn * px + cs * py);
  return out;
}

}  // namespace

std::pair<double, double> _similarity_of(const cv::Mat& A) {
  return A.depth() == CV_64F ? similarity_of<double>(A) : similarity_of<float>(A);
}

std::optional<Quad> _ecc_apply(const Quad& quad, int cw, int ch, const cv::Mat& warp, double cc,
                               std::string_view mode, double min_cc, double max_shift) {
  if (cc < min_cc) return std::nullopt;
  cv::Mat w;
  if (mode == "perspective") {
    warp.convertTo(w, CV_32F);
  } else {
    w = similarity_about_centre(warp, cw, ch);
  }
  const Quad corners = _canon_corners(cw, ch);
  const Quad moved = _apply(w, corners);
  float shift = 0.0f;
  for (int i = 0; i < 4; ++i) {
    shift = std::max({shift, std::fabs(moved[i].x - corners[i].x), std::fabs(moved[i].y - corners[i].y)});
  }
  if (!(static_cast<double>(shift) <= max_shift * static_cast<double>(std::max(cw, ch)))) return std::nullopt;
  return _apply(_canon_h(quad, cw, ch), moved);
}

Quad _ecc_refine(const cv::Mat& ref, const cv::Mat& gray, const Quad& quad, std::string_view mode, double min_cc,
                 double max_shift) {
  const int ch = ref.rows;
  const int cw = ref.cols;
  const cv::Mat cur = _patch(gray, quad, cw, ch);
  cv::Mat warp = cv::Mat::eye(2, 3, CV_32F);
  double cc = 0.0;
  try {
    cc = cv::findTransformECC(ref, cur, warp, cv::MOTION_AFFINE,
                              cv::TermCriteria(cv::TermCriteria::EPS | cv::TermCriteria::COUNT, 30, 0.0001),
                              cv::noArray(), 5);
  } catch (const cv::Exception&) {
    return quad;
  }
  return _ecc_apply(quad, cw, ch, warp, cc, mode, min_cc, max_shift).value_or(quad);
}

}  // namespace kovtan::trackpro
