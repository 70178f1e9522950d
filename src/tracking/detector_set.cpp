#include "tracking/detector_set.h"

#include <algorithm>

namespace kovtan::reacquire {

double _iou(const std::array<double, 4>& a, const std::array<double, 4>& b) {
  const double ix0 = std::max(a[0], b[0]);
  const double iy0 = std::max(a[1], b[1]);
  const double ix1 = std::min(a[2], b[2]);
  const double iy1 = std::min(a[3], b[3]);
  const double inter = std::max(0.0, ix1 - ix0) * std::max(0.0, iy1 - iy0);
  const double area_a = std::max(0.0, a[2] - a[0]) * std::max(0.0, a[3] - a[1]);
  const double area_b = std::max(0.0, b[2] - b[0]) * std::max(0.0, b[3] - b[1]);
  const double uni = area_a + area_b - inter;
  return uni > 0.0 ? inter / uni : 0.0;
}

}  // namespace kovtan::reacquire
