#include "tracking/canonical_patch.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "common/pycompat.h"

namespace kovtan::trackpro {
namespace {

float edge_length(const cv::Point2f& a, const cv::Point2f& b) {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  return std::sqrt(dx * dx + dy * dy);
}

int rounded_side(float v) {
  if (!std::isfinite(v)) throw std::invalid_argument("a canonical side is not finite");
  return std::max(16, static_cast<int>(pycompat::py_round_int(static_cast<double>(v))));
}

// Deviations from the mean as floats: the mean of the raw values in double, subtracted in single precision.
cv::Mat deviations(const cv::Mat& m) {
  const cv::Mat flat = (m.isContinuous() ? m : m.clone()).reshape(1, 1);
  const double mean = cv::sum(flat)[0] / static_cast<double>(flat.total());
  cv::Mat f;
  flat.convertTo(f, CV_32F);
  f -= static_cast<float>(mean);
  return f;
}

}  // namespace

CanonSize _canon_size(const Quad& q, int long_side) {
  const float w = 0.5f * (edge_length(q[1], q[0]) + edge_length(q[2], q[3]));
  const float h = 0.5f * (edge_length(q[3], q[0]) + edge_length(q[2], q[1]));
  const float k = static_cast<float>(long_side) / std::max({w, h, 1e-06f});
  return {rounded_side(w * k), rounded_side(h * k)};
}

Quad _canon_corners(int cw, int ch) {
  const float r = static_cast<float>(cw - 1);
  const float b = static_cast<float>(ch - 1);
  return Quad{cv::Point2f(0.0f, 0.0f), cv::Point2f(r, 0.0f), cv::Point2f(r, b), cv::Point2f(0.0f, b)};
}

cv::Mat _canon_h(const Quad& q, int cw, int ch) {
  const Quad src = _canon_corners(cw, ch);
  return cv::getPerspectiveTransform(src.data(), q.data());
}

cv::Mat _patch(const cv::Mat& img, const Quad& q, int cw, int ch) {
  cv::Mat out;
  cv::warpPerspective(img, out, _canon_h(q, cw, ch), cv::Size(cw, ch), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                      cv::BORDER_REPLICATE);
  return out;
}

double _ncc(const cv::Mat& a, const cv::Mat& b) {
  if (a.empty() || b.empty()) return 0.0;
  if (a.rows != b.rows || a.cols != b.cols || a.channels() != b.channels() || a.dims != b.dims) return 0.0;
  const cv::Mat da = deviations(a);
  const cv::Mat db = deviations(b);
  const float* pa = da.ptr<float>();
  const float* pb = db.ptr<float>();
  double saa = 0.0, sbb = 0.0, sab = 0.0;
  for (std::size_t i = 0; i < da.total(); ++i) {
    const double x = pa[i];
    const double y = pb[i];
    saa += x * x;
    sbb += y * y;
    sab += x * y;
  }
  const double denom = std::sqrt(saa * sbb);
  if (!(denom > 1e-06)) return 0.0;
  return sab / denom;
}

}  // namespace kovtan::trackpro
