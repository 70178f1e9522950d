#include "compositing/shape_fill.h"

#include <algorithm>

namespace kovtan::compositing {

cv::Mat filled_ellipse(int w, int h, unsigned char value) {
  cv::Mat out(h, w, CV_8UC1, cv::Scalar(0));
  const double a = w / 2.0, b = h / 2.0;
  for (int y = 0; y < h; ++y) {
    const double dy = (y + 0.5 - b) / b;
    unsigned char* row = out.ptr<unsigned char>(y);
    for (int x = 0; x < w; ++x) {
      const double dx = (x + 0.5 - a) / a;
      if (dx * dx + dy * dy <= 1.0) row[x] = value;
    }
  }
  return out;
}

cv::Mat filled_rounded_rect(int w, int h, int r, unsigned char value) {
  cv::Mat out(h, w, CV_8UC1, cv::Scalar(value));
  const double rr = std::min({static_cast<double>(std::max(r, 0)), w / 2.0, h / 2.0});
  if (rr <= 0) return out;
  for (int y = 0; y < h; ++y) {
    const double py = y + 0.5;
    const double cy = py < rr ? rr : (py > h - rr ? h - rr : py);
    unsigned char* row = out.ptr<unsigned char>(y);
    for (int x = 0; x < w; ++x) {
      const double px = x + 0.5;
      const double cx = px < rr ? rr : (px > w - rr ? w - rr : px);
      const double dx = px - cx, dy = py - cy;
      if (dx * dx + dy * dy > rr * rr) row[x] = 0;
    }
  }
  return out;
}

}  // namespace kovtan::compositing
