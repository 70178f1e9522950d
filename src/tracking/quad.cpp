#include "tracking/quad.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/core.hpp>

namespace kovtan::trackpro {

Quad _quad_from_box(std::span<const double> box_norm, double W, double H) {
  if (box_norm.size() != 4) throw std::invalid_argument("a box needs exactly four values");
  const double x0 = box_norm[0], y0 = box_norm[1], x1 = box_norm[2], y1 = box_norm[3];
  return Quad{cv::Point2f(static_cast<float>(x0 * W), static_cast<float>(y0 * H)),
              cv::Point2f(static_cast<float>(x1 * W), static_cast<float>(y0 * H)),
              cv::Point2f(static_cast<float>(x1 * W), static_cast<float>(y1 * H)),
              cv::Point2f(static_cast<float>(x0 * W), static_cast<float>(y1 * H))};
}

double _area(std::span<const cv::Point2f> pts) {
  const std::size_t n = pts.size();
  float s1 = 0.0f;
  float s2 = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const cv::Point2f& a = pts[i];
    const cv::Point2f& b = pts[(i + 1) % n];
    s1 += a.x * b.y;
    s2 += a.y * b.x;
  }
  const float area = 0.5f * std::fabs(s1 - s2);
  return static_cast<double>(area);
}

bool _convex(const Quad& q) {
  int pos = 0;
  int neg = 0;
  for (int i = 0; i < 4; ++i) {
    const cv::Point2f& a = q[i];
    const cv::Point2f& b = q[(i + 1) % 4];
    const cv::Point2f& c = q[(i + 2) % 4];
    const float cross = (b.x - a.x) * (c.y - b.y) - (b.y - a.y) * (c.x - b.x);
    if (cross > 0.0f) ++pos;
    if (cross < 0.0f) ++neg;  // zero and NaN count as neither
  }
  return pos == 4 || neg == 4;
}

double _edge_angle(const Quad& q) {
  const double dy = static_cast<double>(q[1].y - q[0].y);
  const double dx = static_cast<double>(q[1].x - q[0].x);
  return std::atan2(dy, dx) * (180.0 / CV_PI);
}

cv::Mat _apply(const cv::Mat& M, const cv::Mat& pts) {
  const cv::Mat flat_src = pts.isContinuous() ? pts : pts.clone();
  const int numbers = static_cast<int>(flat_src.total()) * flat_src.channels();
  if (numbers % 2 != 0) throw std::invalid_argument("a point set needs an even count of numbers");
  const int n = numbers / 2;
  cv::Mat flat;
  flat_src.reshape(1, 1).convertTo(flat, CV_32F);
  const cv::Mat two_channel = flat.reshape(2, n);
  cv::Mat out;
  if (M.rows == 2 && M.cols == 3 && M.dims == 2) {
    cv::transform(two_channel, out, M);
  } else {
    cv::perspectiveTransform(two_channel, out, M);
  }
  cv::Mat result;
  out.reshape(1, n).convertTo(result, CV_32F);
  return result;
}

std::vector<cv::Point2f> _apply(const cv::Mat& M, const std::vector<cv::Point2f>& pts) {
  const cv::Mat in(static_cast<int>(pts.size()), 2, CV_32F, const_cast<cv::Point2f*>(pts.data()));
  const cv::Mat out = _apply(M, in);
  std::vector<cv::Point2f> result(pts.size());
  for (int i = 0; i < out.rows; ++i) result[i] = cv::Point2f(out.at<float>(i, 0), out.at<float>(i, 1));
  return result;
}

Quad _apply(const cv::Mat& M, const Quad& q) { return quad_from_mat(_apply(M, quad_mat(q))); }

std::array<double, 4> _bounding_box(const Quad& q) {
  float x0 = q[0].x, y0 = q[0].y, x1 = q[0].x, y1 = q[0].y;
  for (const auto& p : q) {
    x0 = std::min(x0, p.x);
    y0 = std::min(y0, p.y);
    x1 = std::max(x1, p.x);
    y1 = std::max(y1, p.y);
  }
  return {x0, y0, x1, y1};
}

cv::Mat quad_mat(const Quad& q) {
  cv::Mat m(4, 2, CV_32F);
  for (int i = 0; i < 4; ++i) {
    m.at<float>(i, 0) = q[i].x;
    m.at<float>(i, 1) = q[i].y;
  }
  return m;
}

Quad quad_from_mat(const cv::Mat& m) {
  cv::Mat f;
  m.reshape(1, 4).convertTo(f, CV_32F);
  Quad q;
  for (int i = 0; i < 4; ++i) q[i] = cv::Point2f(f.at<float>(i, 0), f.at<float>(i, 1));
  return q;
}

cv::Point2f quad_centre(const Quad& q) {
  float sx = 0.0f;
  float sy = 0.0f;
  for (const auto& p : q) {
    sx += p.x;
    sy += p.y;
  }
  return {sx / 4.0f, sy / 4.0f};
}

}  // namespace kovtan::trackpro
