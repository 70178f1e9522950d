// Clips drawn for tracking and camera-solve tests, cached in the build folder by name: a textured patch
// sliding over plain grey (a region to track, and planar motion to solve), and a textured plane panning.
#pragma once

#include <map>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "tracking/drawn_video.h"
#include "tracking/textured_scene.h"

namespace kovtan::trackpro::testing {

// A 64 × 64 patch of random cells sliding 2 px a frame right from x 40, y 100 over grey, 320 × 240,
// 3 s at 30 fps.
inline std::string sliding_patch_video() {
  static const cv::Mat tex = cell_texture(64, 9);
  return drawn_video("track_fit_sliding_patch", 90, "30", [](int i) {
    cv::Mat f(240, 320, CV_8UC3, cv::Scalar(120, 120, 120));
    tex.copyTo(f(cv::Rect(40 + 2 * i, 100, 64, 64)));
    return f;
  });
}

// A blurred random texture of w × h moved by (dx, dy) pixels: content at (x, y) shows at (x + dx, y + dy).
inline cv::Mat panned_texture(int w, int h, double dx, double dy) {
  static std::map<std::pair<int, int>, cv::Mat> textures;
  cv::Mat& tex = textures[{w, h}];
  if (tex.empty()) {
    cv::Mat noise(h + 400, w + 400, CV_8UC1);
    cv::RNG rng(17);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2.5);
    cv::normalize(noise, noise, 0, 255, cv::NORM_MINMAX);
    cv::cvtColor(noise, tex, cv::COLOR_GRAY2BGR);
  }
  cv::Mat out;
  cv::warpAffine(tex, out, cv::Matx23d(1, 0, dx - 200, 0, 1, dy - 200), cv::Size(w, h), cv::INTER_CUBIC,
                 cv::BORDER_REFLECT);
  return out;
}

// That texture panning 2 px right and 1 px down a frame, 640 × 360, 3 s at 30 fps.
inline std::string pan_video() {
  return drawn_video("solve_pan_640x360", 90, "30", [](int i) { return panned_texture(640, 360, 2.0 * i, 1.0 * i); });
}

}  // namespace kovtan::trackpro::testing
