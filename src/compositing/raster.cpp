#include "compositing/raster.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

namespace kovtan::compositing {

namespace {

bool opaque(const cv::Mat& rgba) {
  const cv::v_uint8x16 alpha_lanes(0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255);
  for (int r = 0; r < rgba.rows; ++r) {
    const unsigned char* p = rgba.ptr<unsigned char>(r);
    const int n = 4 * rgba.cols;
    cv::v_uint8x16 all = cv::v_setall_u8(255);
    int c = 0;
    for (; c + 16 <= n; c += 16) all = all & cv::v_load(p + c);
    // Colour lanes are set, so only a missing alpha bit keeps `all` from being all ones.
    if (cv::v_check_any((all | ~alpha_lanes) != cv::v_setall_u8(255))) return false;
    for (; c < n; c += 4) {
      if (p[c + 3] != 255) return false;
    }
  }
  return true;
}

// RGBA bytes -> premultiplied floats, and back. Resampling premultiplied keeps a transparent pixel's colour
// out of its opaque neighbours. The byte <-> float steps are convertTo's (scale 1/255 and 255); the passes
// in between run on the calling thread, one pixel (four floats) at a time.
cv::Mat to_premultiplied(const cv::Mat& rgba) {
  cv::Mat f;
  rgba.convertTo(f, CV_32FC4, 1.0 / 255.0);
  // An opaque picture's alpha is exactly 1.0f: multiplying by it would change nothing.
  if (opaque(rgba)) return f;
  for (int r = 0; r < f.rows; ++r) {
    float* p = f.ptr<float>(r);
    for (int c = 0; c < f.cols; ++c, p += 4) {
      const float a = p[3];
      cv::v_store(p, cv::v_load(p) * cv::v_setall_f32(a));
      p[3] = a;
    }
  }
  return f;
}

cv::Mat from_premultiplied(cv::Mat& f) {
  const cv::v_float32x4 zero = cv::v_setzero_f32(), one = cv::v_setall_f32(1.0f);
  for (int r = 0; r < f.rows; ++r) {
    float* p = f.ptr<float>(r);
    for (int c = 0; c < f.cols; ++c, p += 4) {
      const float a = std::clamp(p[3], 0.0f, 1.0f);
      if (a <= 0.0f) {
        cv::v_store(p, zero);
        continue;
      }
      cv::v_store(p, cv::v_min(cv::v_max(cv::v_load(p) / cv::v_setall_f32(a), zero), one));
      p[3] = a;
    }
  }
  cv::Mat out;
  f.convertTo(out, CV_8UC4, 255.0);
  return out;
}

// lround for 0 <= v <= 255 (halves away from zero); v - trunc(v) is exact there.
inline unsigned char round_byte(double v) {
  const int i = static_cast<int>(v);
  return static_cast<unsigned char>(v - i >= 0.5 ? i + 1 : i);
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
  const AlphaTable table = alpha_table(opacity);
  for (int r = 0; r < rgba.rows; ++r) {
    unsigned char* p = rgba.ptr<unsigned char>(r);
    for (int c = 0; c < rgba.cols; ++c) p[4 * c + 3] = table[p[4 * c + 3]];
  }
}

AlphaTable alpha_table(double opacity) {
  AlphaTable table;
  for (int a = 0; a < 256; ++a) {
    table[a] = static_cast<unsigned char>(std::clamp(static_cast<int>(a * opacity), 0, 255));
  }
  return table;
}

namespace {

// Source-over of one row part. An opaque destination (three channels) keeps alpha 255 throughout: with a_d
// = 1 the general formula below gives the same bytes, and its output alpha rounds back to 255.
template <int DstChannels>
void blend_rows(cv::Mat& dst, const cv::Mat& part, const AlphaTable* table) {
  // The per-alpha factors of the general formula, computed the way it computes them.
  double a_s_of[256], rest_of[256], a_o_opaque[256];
  for (int sa = 0; sa < 256; ++sa) {
    a_s_of[sa] = sa / 255.0;
    rest_of[sa] = 1.0 - a_s_of[sa];
    a_o_opaque[sa] = a_s_of[sa] + 1.0 * rest_of[sa];
  }
  for (int r = 0; r < part.rows; ++r) {
    unsigned char* d = dst.ptr<unsigned char>(r);
    const unsigned char* s = part.ptr<unsigned char>(r);
    for (int col = 0; col < part.cols; ++col, d += DstChannels, s += 4) {
      const int sa = table ? (*table)[s[3]] : s[3];
      if (sa == 0) continue;
      if (sa == 255) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        if constexpr (DstChannels == 4) d[3] = 255;
        continue;
      }
      const double a_s = a_s_of[sa], rest = rest_of[sa];
      if constexpr (DstChannels == 3) {
        const double a_o = a_o_opaque[sa];
        // a_o is 1.0 for every alpha here; the division is kept for the general case, skipped when exact.
        for (int k = 0; k < 3; ++k) {
          const double v = s[k] * a_s + d[k] * rest;
          d[k] = round_byte(std::clamp(a_o == 1.0 ? v : v / a_o, 0.0, 255.0));
        }
      } else {
        const double a_d = d[3] / 255.0;
        const double a_o = a_s + a_d * rest;
        for (int k = 0; k < 3; ++k) {
          d[k] = round_byte(std::clamp((s[k] * a_s + d[k] * a_d * rest) / a_o, 0.0, 255.0));
        }
        d[3] = round_byte(a_o * 255.0);
      }
    }
  }
}

}  // namespace

void composite_over(cv::Mat& canvas, const cv::Mat& src, int x, int y, const AlphaTable* alpha) {
  if (canvas.empty() || (canvas.type() != CV_8UC4 && canvas.type() != CV_8UC3)) {
    throw std::invalid_argument("canvas must be a non-empty 8-bit RGBA or RGB image");
  }
  require_rgba(src, "layer bitmap");
  cv::Rect placed(x, y, src.cols, src.rows);
  cv::Rect visible = placed & cv::Rect(0, 0, canvas.cols, canvas.rows);
  if (visible.empty()) return;
  cv::Mat dst = canvas(visible);
  cv::Mat part = src(cv::Rect(visible.x - x, visible.y - y, visible.width, visible.height));
  if (canvas.channels() == 3) {
    blend_rows<3>(dst, part, alpha);
  } else {
    blend_rows<4>(dst, part, alpha);
  }
}

bool rgba_to_opaque_rgb(const cv::Mat& rgba, cv::Mat& rgb) {
  require_rgba(rgba, "frame");
  cv::cvtColor(rgba, rgb, cv::COLOR_RGBA2RGB);
  return opaque(rgba);
}

}  // namespace kovtan::compositing
