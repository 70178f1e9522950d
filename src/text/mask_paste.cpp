#include "text/mask_paste.h"

#include <algorithm>
#include <stdexcept>

namespace kovtan::motion_graphics {
namespace {

inline uint8_t mix(int target, int source, int m) {
  return static_cast<uint8_t>((source * m + target * (255 - m) + 127) / 255);
}

// The mask's single channel: itself, or the alpha plane of an RGBA mask.
cv::Mat mask_plane(const cv::Mat& mask) {
  if (mask.type() == CV_8UC1) return mask;
  if (mask.type() == CV_8UC4) {
    cv::Mat alpha;
    cv::extractChannel(mask, alpha, 3);
    return alpha;
  }
  throw std::invalid_argument("a paste mask must be an 8-bit grey or RGBA image");
}

// The part of a w x h placement at (x, y) that lies inside the target, in target coordinates.
cv::Rect visible(const cv::Mat& target, int x, int y, int w, int h) {
  return cv::Rect(x, y, w, h) & cv::Rect(0, 0, target.cols, target.rows);
}

template <typename SourceAt>
void paste(cv::Mat& target, const cv::Mat& plane, int x, int y, SourceAt source_at) {
  cv::Rect r = visible(target, x, y, plane.cols, plane.rows);
  for (int ty = r.y; ty < r.y + r.height; ++ty) {
    auto* out = target.ptr<cv::Vec4b>(ty);
    const auto* m = plane.ptr<uint8_t>(ty - y);
    for (int tx = r.x; tx < r.x + r.width; ++tx) {
      int mv = m[tx - x];
      if (mv == 0) continue;
      const cv::Vec4b src = source_at(tx - x, ty - y);
      cv::Vec4b& px = out[tx];
      for (int c = 0; c < 4; ++c) px[c] = mv == 255 ? src[c] : mix(px[c], src[c], mv);
    }
  }
}

void require_target(const cv::Mat& target) {
  if (target.type() != CV_8UC4) throw std::invalid_argument("a paste target must be an RGBA image");
}

}  // namespace

void paste_through_mask(cv::Mat& target, const cv::Mat& source, const cv::Mat& mask, int x, int y) {
  require_target(target);
  if (source.type() != CV_8UC4) throw std::invalid_argument("a pasted image must be RGBA");
  if (mask.size() != source.size()) throw std::invalid_argument("a paste mask must have the source's size");
  cv::Mat plane = mask_plane(mask);
  paste(target, plane, x, y, [&](int sx, int sy) { return source.at<cv::Vec4b>(sy, sx); });
}

void paste_colour_through_mask(cv::Mat& target, const Rgba& colour, const cv::Mat& mask, int x, int y) {
  require_target(target);
  cv::Mat plane = mask_plane(mask);
  cv::Vec4b c;
  for (int i = 0; i < 4; ++i) c[i] = static_cast<uint8_t>(std::clamp(colour[i], 0, 255));
  paste(target, plane, x, y, [&](int, int) { return c; });
}

void paste_colour_glyphs(cv::Mat& target, const cv::Mat& glyphs, int alpha, int x, int y) {
  require_target(target);
  if (glyphs.type() != CV_8UC4) throw std::invalid_argument("colour glyphs must be an RGBA image");
  cv::Mat plane = mask_plane(glyphs);
  const auto a = static_cast<uint8_t>(std::clamp(alpha, 0, 255));
  paste(target, plane, x, y, [&](int sx, int sy) {
    cv::Vec4b c = glyphs.at<cv::Vec4b>(sy, sx);
    c[3] = a;
    return c;
  });
}

}  // namespace kovtan::motion_graphics
