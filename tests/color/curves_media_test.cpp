// Curve texts from awkward point lists run in real ffmpeg, and grey follows the curve that remains.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "color/color_effects.h"
#include "common/process.h"
#include "support/non_finite.h"

namespace kovtan::color_grading {
namespace {

using ::kovtan::testing::kInf;
using ::kovtan::testing::kNaN;

Json points(std::initializer_list<std::pair<double, double>> xy) {
  Json list = Json::array();
  for (const auto& [x, y] : xy) list.push_back(Json{{"x", x}, {"y", y}});
  return list;
}

// The red level of mid-grey (128) after `filter`, or -1 when ffmpeg refuses it.
int red_of_grey(const std::string& filter) {
  const process::RunResult r =
      process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "color=c=0x808080:size=16x16:duration=0.04,format=rgb24", "-vf", filter, "-frames:v", "1", "-f",
                    "rawvideo", "-pix_fmt", "rgb24", "-"},
                   60.0);
  if (r.returncode != 0 || r.out.size() < 3) {
    ADD_FAILURE() << filter << "\n" << r.err;
    return -1;
  }
  return static_cast<unsigned char>(r.out[0]);
}

TEST(CurvesMedia, EveryWrittenCurveRunsAndGreyFollowsIt) {
  struct Case {
    const char* what;
    Json red;
    int expected;  // red level of 128 after the curve
  };
  const std::vector<Case> cases = {
      {"equal x: the later point stays", points({{0, 0}, {0.5, 0.2}, {0.5, 0.8}, {1, 1}}), 204},
      {"NaN x dropped", points({{kNaN, 1}, {0, 0}, {1, 0.5}}), 64},
      {"infinite y dropped", points({{0, 0}, {0.5, kInf}, {1, 0.5}}), 64},
      {"unsorted", points({{1, 0.5}, {0, 0}}), 64},
      {"clamped ends: the later point given stays", points({{-0.2, 0.6}, {0, 0}, {1, 1}}), 128},
      {"clamped ends, the other order", points({{0, 0}, {-0.2, 0.6}, {1, 1}}), 204},
  };
  for (const auto& c : cases) {
    RgbCurves curves;
    curves.red = c.red;
    const auto text = build_rgb_curves_filter(curves);
    ASSERT_TRUE(text) << c.what;
    EXPECT_NEAR(red_of_grey(*text), c.expected, 2) << c.what << ": " << *text;
  }
}

}  // namespace
}  // namespace kovtan::color_grading
