#include "compositing/raster.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

namespace kovtan::compositing {

namespace {

// RGBA bytes -> premultiplied floats, and back. Resampling premultiplied keeps a transparent pixel's colour
// out of its opaque neighbours.
cv::Mat to_premultiplied(const cv::Mat& rgba) {
  cv::Mat f;
  rgba.convertTo(f, CV_32FC4, 1.0 / 255.0);
  f.forEach<cv::Vec4f>([](cv::Vec4f& p, const int*) {
    p[0] *= p[3];
    p[1] *= p[3];
    p[2] *= p[3];
  });
  return f;
}

cv::Mat from_premultiplied(cv::Mat& f) {
  f.forEach<cv::Vec4f>([](cv::Vec4f& p, const int*) {
    float a = std::clamp(p[3], 0.0f, 1.0f);
    if (a <= 0.0f) {
      p = cv::Vec4f(0, 0, 0, 0);
      return;
    }
    p[0] = std::clamp(p[0] / a, 0.0f, 1.0f);
    p[1] = std::clamp(p[1] / a, 0.0f, 1.0f);
    p[2] = std::clamp(p[2] / a, 0.0f, 1.0f);
    p[3] = a;
  });
  cv::Mat out;
  f.convertTo(out, CV_8UC4, 255.0);
  return out;
}

}  // namespace

void require_rgba(const cv::Mat& img, const char* what) {
  if (img.empty() || img.type() != CV_8UC4) {
    throw std::invalid_argument(std::string(what) + " must be a non-empty 8-bit RGBA image");
  }
}

cv::Mat resize_lanczos(const cv::Mat& rgba, int width, int height) {
  require_rgba(rgba, "resize input");
  if (width < 1 || height < 1) throw std::invalid_argument("resize target must be at least 1x1");
  if (width == rgba.cols && height == rgba.rows) return rgba.clone();
  cv::Mat f = to_premultiplied(rgba);
  cv::Mat resized;
  cv::resize(f, resized, cv::Size(width, height), 0, 0, cv::INTER_LANCZOS4);
  return from_premultiplied(resized);
}

cv::Mat rotate_expand(const cv::Mat& rgba, double degrees) {
  require_rgba(rgba, "rotate input");
  const double w = rgba.cols, h = rgba.rows;
  const double rad = degrees * std::numbers::pi / 180.0;
  const double c = std::cos(rad), s = std::sin(rad);
  // Clockwise on screen (y grows downward): (x, y) -> (x c - y s, x s + y c) about the centre.
  double min_x = 1e300, max_x = -1e300, min_y = 1e300, max_y = -1e300;
  for (auto [px, py] : {std::pair{0.0, 0.0}, {w, 0.0}, {w, h}, {0.0, h}}) {
    double dx = px - w / 2, dy = py - h / 2;
    double rx = dx * c - dy * s, ry = dx * s + dy * c;
    min_x = std::min(min_x, rx);
    max_x = std::max(max_x, rx);
    min_y = std::min(min_y, ry);
    max_y = std::max(max_y, ry);
  }
  // A small tolerance keeps exact quarter turns from growing by a pixel through rounding noise.
  const double eps = 1e-7;
  int nw = std::max(1, static_cast<int>(std::ceil(max_x - eps) - std::floor(min_x + eps)));
  int nh = std::max(1, static_cast<int>(std::ceil(max_y - eps) - std::floor(min_y + eps)));
  // OpenCV's positive angle turns counter-clockwise on screen.
  cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(static_cast<float>((w - 1) / 2), static_cast<float>((h - 1) / 2)),
                                      -degrees, 1.0);
  m.at<double>(0, 2) += (nw - 1) / 2.0 - (w - 1) / 2.0;
  m.at<double>(1, 2) += (nh - 1) / 2.0 - (h - 1) / 2.0;
  cv::Mat f = to_premultiplied(rgba);
  cv::Mat turned;
  cv::warpAffine(f, turned, m, cv::Size(nw, nh), cv::INTER_CUBIC, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return from_premultiplied(turned);
}

void scale_alpha_in_place(cv::Mat& rgba, double opacity) {
  require_rgba(rgba, "fade input");
  unsigned char table[256];
  for (int a = 0; a < 256; ++a) {
    table[a] = static_cast<unsigned char>(std::clamp(static_cast<int>(a * opacity), 0, 255));
  }
  rgba.forEach<cv::Vec4b>([&](cv::Vec4b& p, const int*) { p[3] = table[p[3]]; });
}

void composite_over(cv::Mat& canvas, const cv::Mat& src, int x, int y) {
  require_rgba(canvas, "canvas");
  require_rgba(src, "layer bitmap");
  cv::Rect placed(x, y, src.cols, src.rows);
  cv::Rect visible = placed & cv::Rect(0, 0, canvas.cols, canvas.rows);
  if (visible.empty()) return;
  cv::Mat dst = canvas(visible);
  cv::Mat part = src(cv::Rect(visible.x - x, visible.y - y, visible.width, visible.height));
  for (int r = 0; r < visible.height; ++r) {
    auto* d = dst.ptr<cv::Vec4b>(r);
    const auto* s = part.ptr<cv::Vec4b>(r);
    for (int col = 0; col < visible.width; ++col) {
      const int sa = s[col][3];
      if (sa == 0) continue;
      if (sa == 255) {
        d[col] = s[col];
        continue;
      }
      const double a_s = sa / 255.0, a_d = d[col][3] / 255.0;
      const double a_o = a_s + a_d * (1.0 - a_s);
      for (int k = 0; k < 3; ++k) {
        double v = (s[col][k] * a_s + d[col][k] * a_d * (1.0 - a_s)) / a_o;
        d[col][k] = static_cast<unsigned char>(std::lround(std::clamp(v, 0.0, 255.0)));
      }
      d[col][3] = static_cast<unsigned char>(std::lround(a_o * 255.0));
    }
  }
}

}  // namespace kovtan::compositing
