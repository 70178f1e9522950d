#include "compositing/shape_fill.h"

#include <algorithm>

namespace kovtan::compositing {

namespace {

// The ellipse inscribed in [0, w] x [0, h].
struct Ellipse {
  double a, b;  // half axes, and the centre's coordinates
  bool operator()(double px, double py) const {
    const double dx = (px - a) / a, dy = (py - b) / b;
    return dx * dx + dy * dy <= 1.0;
  }
};

// [0, w] x [0, h] with its corners rounded to quarter circles of radius r (0 for square corners).
struct RoundedRect {
  double w, h, r;
  bool operator()(double px, double py) const {
    if (px < 0 || py < 0 || px > w || py > h) return false;
    if (r <= 0) return true;
    const double cx = std::clamp(px, r, w - r), cy = std::clamp(py, r, h - r);
    const double dx = px - cx, dy = py - cy;
    return dx * dx + dy * dy <= r * r;
  }
};

RoundedRect rounded_rect(int w, int h, int r) {
  return {static_cast<double>(w), static_cast<double>(h),
          std::min({static_cast<double>(std::max(r, 0)), w / 2.0, h / 2.0})};
}

template <typename Inside>
cv::Mat paint_centres(int w, int h, const Inside& inside, unsigned char value) {
  cv::Mat out(h, w, CV_8UC1, cv::Scalar(0));
  for (int y = 0; y < h; ++y) {
    unsigned char* row = out.ptr<unsigned char>(y);
    for (int x = 0; x < w; ++x) {
      if (inside(x + 0.5, y + 0.5)) row[x] = value;
    }
  }
  return out;
}

// A pixel whose corners and centre all lie on one side of the edge is wholly in or out; the others hold the
// share of an 8 x 8 grid of their sample points that lies inside.
template <typename Inside>
cv::Mat paint_coverage(int w, int h, const Inside& inside) {
  constexpr int kGrid = 8;
  cv::Mat corners(h + 1, w + 1, CV_8UC1);
  for (int y = 0; y <= h; ++y) {
    for (int x = 0; x <= w; ++x) corners.at<unsigned char>(y, x) = inside(x, y) ? 1 : 0;
  }
  cv::Mat out(h, w, CV_8UC1);
  for (int y = 0; y < h; ++y) {
    const unsigned char* above = corners.ptr<unsigned char>(y);
    const unsigned char* below = corners.ptr<unsigned char>(y + 1);
    unsigned char* row = out.ptr<unsigned char>(y);
    for (int x = 0; x < w; ++x) {
      const int in = above[x] + above[x + 1] + below[x] + below[x + 1] + (inside(x + 0.5, y + 0.5) ? 1 : 0);
      if (in == 0 || in == 5) {
        row[x] = in == 5 ? 255 : 0;
        continue;
      }
      int count = 0;
      for (int sy = 0; sy < kGrid; ++sy) {
        for (int sx = 0; sx < kGrid; ++sx) count += inside(x + (sx + 0.5) / kGrid, y + (sy + 0.5) / kGrid);
      }
      row[x] = static_cast<unsigned char>((count * 255 + kGrid * kGrid / 2) / (kGrid * kGrid));
    }
  }
  return out;
}

}  // namespace

cv::Mat filled_ellipse(int w, int h, unsigned char value) {
  return paint_centres(w, h, Ellipse{w / 2.0, h / 2.0}, value);
}

cv::Mat filled_rounded_rect(int w, int h, int r, unsigned char value) {
  return paint_centres(w, h, rounded_rect(w, h, r), value);
}

cv::Mat smooth_ellipse(int w, int h) { return paint_coverage(w, h, Ellipse{w / 2.0, h / 2.0}); }

cv::Mat smooth_rounded_rect(int w, int h, int r) { return paint_coverage(w, h, rounded_rect(w, h, r)); }

}  // namespace kovtan::compositing
