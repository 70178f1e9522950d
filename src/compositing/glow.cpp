#include "compositing/glow.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>

#include <opencv2/imgproc.hpp>

#include "common/digest.h"
#include "compositing/text_keys.h"
#include "compositing/raster.h"

namespace kovtan::compositing {

namespace {

using HaloKey = std::tuple<std::string, int, int, motion_graphics::Rgba, double>;

std::map<HaloKey, cv::Mat>& halo_cache() {
  static std::map<HaloKey, cv::Mat> cache;
  return cache;
}

// The halo is the tint itself, opaque in colour, with the image's alpha blurred and boosted as its own alpha:
// laid over a picture it lightens it towards the tint. Where the halo has no alpha it is transparent black.
cv::Mat make_halo(const cv::Mat& alpha, const motion_graphics::Rgba& color, double strength, int blur_radius,
                  int pad) {
  cv::Mat spread(alpha.rows + 2 * pad, alpha.cols + 2 * pad, CV_8UC1, cv::Scalar(0));
  alpha.copyTo(spread(cv::Rect(pad, pad, alpha.cols, alpha.rows)));
  cv::GaussianBlur(spread, spread, cv::Size(0, 0), blur_radius, blur_radius, cv::BORDER_CONSTANT);
  const std::array<uint8_t, 256> boost = glow_alpha_table(strength);
  cv::Mat lut(1, 256, CV_8UC1, const_cast<uint8_t*>(boost.data()));
  cv::LUT(spread, lut, spread);
  cv::Mat halo(spread.size(), CV_8UC4, cv::Scalar(color[0], color[1], color[2], 0));
  halo.setTo(cv::Scalar::all(0), spread == 0);
  cv::insertChannel(spread, halo, 3);
  return halo;
}

}  // namespace

std::array<uint8_t, 256> glow_alpha_table(double strength) {
  const double factor = 1.4 + 0.6 * strength;
  std::array<uint8_t, 256> table{};
  for (int a = 0; a < 256; ++a) table[a] = static_cast<uint8_t>(std::min(255.0, std::trunc(a * factor)));
  return table;
}

cv::Mat _apply_glow(const cv::Mat& img, const motion_graphics::Rgba& color_rgba, double strength) {
  strength = std::max(0.0, strength);
  if (strength <= 0.0) return img;
  if (img.type() != CV_8UC4) throw std::invalid_argument("a glow needs an 8-bit RGBA image");
  const int w = img.cols;
  const int h = img.rows;
  const double radius = std::max(2.0, std::trunc(std::min(w, h) * 0.04 * strength));
  const int pad = checked_pixels(3.0 * radius, "glow_strength");
  checked_extent(static_cast<double>(w) + 2.0 * pad, "glow_strength");
  checked_extent(static_cast<double>(h) + 2.0 * pad, "glow_strength");
  const int blur_radius = pad / 3;

  cv::Mat alpha;
  cv::extractChannel(img, alpha, 3);
  HaloKey key{kovtan::digest::blake2b16(std::string_view(reinterpret_cast<const char*>(alpha.data), alpha.total())),
              w, h, color_rgba, strength};
  auto& cache = halo_cache();
  cv::Mat halo;
  if (auto it = cache.find(key); it != cache.end()) {
    halo = it->second;
  } else {
    halo = make_halo(alpha, color_rgba, strength, blur_radius, pad);
    if (cache.size() >= GLOW_HALO_CACHE_MAX) cache.clear();
    cache.emplace(std::move(key), halo);
  }

  // The text goes over its halo as any picture goes over another, so its soft edges blend into the glow.
  cv::Mat canvas = halo.clone();
  composite_over(canvas, img, pad, pad);
  return canvas;
}

std::size_t glow_halo_cache_size() { return halo_cache().size(); }

}  // namespace kovtan::compositing
