// Values the compositing tests compare results with: BGRA pixels of drawn layers, and the tolerance of
// computed animation states.
#pragma once

#include <opencv2/core.hpp>

namespace kovtan::compositing {

inline const cv::Vec4b kClear(0, 0, 0, 0);
inline const cv::Vec4b kWhite(255, 255, 255, 255);

inline constexpr double kEps = 1e-9;

}  // namespace kovtan::compositing
