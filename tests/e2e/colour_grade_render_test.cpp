// Warm grades warm and cold grades cool, in a real render: a grey clip carries, one after another, the filter
// texts that the white balance and the cinematic looks write (as a colour match or a look proposes them for a
// clip), and the delivered frames are measured: red against blue in the middle of the picture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "color/grade_presets.h"
#include "color/grade_tools.h"
#include "support/media_fixtures.h"
#include "support/render_job_harness.h"
#include "support/video_frames.h"

namespace kovtan::testing {
namespace {

namespace fs = std::filesystem;
namespace grading = kovtan::color_grading;

// Red minus blue, averaged over a 40x40 box in the middle of a 320x180 RGB frame (clear of any vignette).
double red_minus_blue(const std::vector<unsigned char>& rgb) {
  double sum = 0;
  for (int y = 70; y < 110; ++y) {
    for (int x = 140; x < 180; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * 320 + x) * 3;
      sum += static_cast<double>(rgb[at]) - rgb[at + 2];
    }
  }
  return sum / 1600.0;
}

class ColourGradeRender : public RenderJobHarness {};

TEST_F(ColourGradeRender, PositiveTemperatureAndWarmLooksRaiseRedOverBlueColdLooksLowerIt) {
  struct Case {
    const char* name;
    std::string filter;  // empty: the clip as it is
    double min_red_minus_blue, max_red_minus_blue;
  };
  const std::vector<Case> cases = {
      {"no grade", "", -3, 3},
      {"white balance +50", grading::build_white_balance_filter(50, 0), 15, 255},
      {"white balance -50", grading::build_white_balance_filter(-50, 0), -255, -10},
      {"warm_vlog", grading::cinematic_look_filter(*grading::find_preset("warm_vlog"), 1.0), 5, 255},
      {"golden_hour", grading::cinematic_look_filter(*grading::find_preset("golden_hour"), 1.0), 5, 255},
      {"cold_blue", grading::cinematic_look_filter(*grading::find_preset("cold_blue"), 1.0), -255, -5},
  };
  const std::string grey = custom_media_fixture(
      "grey_1s_320x180_30.mp4", {"-f", "lavfi", "-i", "color=c=0x808080:size=320x180:rate=30:duration=1", "-c:v",
                                 "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-an"});
  // One 0.5 s clip per case, in order, so that one render grades them all.
  Json clips = Json::array();
  for (std::size_t k = 0; k < cases.size(); ++k) {
    Json c = {{"id", "c" + std::to_string(k)}, {"source_asset_id", "grey"}, {"in_point_s", 0.0},
              {"out_point_s", 0.5}, {"timeline_start_s", 0.5 * static_cast<double>(k)}};
    if (!cases[k].filter.empty()) c["effects"] = Json::array({{{"kind", "color"}, {"filter", cases[k].filter}}});
    clips.push_back(c);
  }
  const Json tl = {{"_id", "tl_grades"}, {"width", 320}, {"height", 180}, {"fps", 30},
                   {"tracks", Json::array({{{"id", "t1"}, {"kind", "video"}, {"index", 0}, {"clips", clips}}})}};
  const EngineRun out = run(request(payload_with_sources(tl, {{"grey", grey}})));
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  ASSERT_EQ(probe(output_.string()).frames, static_cast<int>(15 * cases.size()));
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const double rb = red_minus_blue(video_frame_rgb(output_.string(), static_cast<int>(15 * k + 7)));
    EXPECT_GE(rb, cases[k].min_red_minus_blue) << cases[k].name << ": " << cases[k].filter;
    EXPECT_LE(rb, cases[k].max_red_minus_blue) << cases[k].name << ": " << cases[k].filter;
  }
}

}  // namespace
}  // namespace kovtan::testing
