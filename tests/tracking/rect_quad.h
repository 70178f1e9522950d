// An upright box as the quad of a tracked region, for the tracking tests.
#pragma once

#include <opencv2/core.hpp>

#include "tracking/quad.h"

namespace kovtan::trackpro {

// The box of `w` x `h` pixels from (x, y), corners in quad order.
inline Quad rect(float x, float y, float w, float h) {
  return Quad{cv::Point2f(x, y), cv::Point2f(x + w, y), cv::Point2f(x + w, y + h), cv::Point2f(x, y + h)};
}

}  // namespace kovtan::trackpro
