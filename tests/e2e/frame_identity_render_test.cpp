// Which source frame each delivered frame shows, in real renders: the source's frames carry their own
// numbers, and the delivered file is read back frame by frame. One-frame clips must each keep their one
// frame at any render rate, and a video layer must show the same source frame on every output frame
// whichever compositor draws it.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "support/media_fixtures.h"
#include "support/numbered_frames.h"
#include "support/render_job_harness.h"

namespace kovtan::testing {
namespace {

namespace fs = std::filesystem;

Json timeline(int fps, Json tracks) {
  return {{"_id", "tl_frames"}, {"width", 320}, {"height", 180}, {"fps", fps}, {"tracks", std::move(tracks)}};
}

class FrameIdentityRender : public RenderJobHarness {
 protected:
  // Renders and returns the number each delivered frame shows.
  std::vector<int> render_numbers(const Json& tl, const std::map<std::string, std::string>& sources) {
    const EngineRun out = run(request(payload_with_sources(tl, sources)));
    EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
    if (!fs::exists(output_)) return {};
    std::vector<int> numbers = shown_frame_numbers(output_.string());
    EXPECT_EQ(static_cast<int>(numbers.size()), probe(output_.string()).frames);
    fs::remove(output_);
    return numbers;
  }
};

TEST_F(FrameIdentityRender, TenOneFrameClipsDeliverTenFramesInOrderAtEveryRate) {
  const std::string numbered = numbered_frames_fixture(1);
  for (int fps : {10, 30}) {
    SCOPED_TRACE(std::to_string(fps) + " fps");
    // Clip k holds source frame k alone and sits in frame slot k of the timeline.
    Json clips = Json::array();
    for (int k = 0; k < 10; ++k) {
      clips.push_back(clip("k" + std::to_string(k), "numbered", k / 30.0, (k + 1) / 30.0,
                           static_cast<double>(k) / fps));
    }
    const Json tracks = Json::array({{{"id", "t1"}, {"kind", "video"}, {"index", 0}, {"clips", clips}}});
    std::vector<int> expected(10);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(render_numbers(timeline(fps, tracks), {{"numbered", numbered}}), expected);
  }
}

TEST_F(FrameIdentityRender, AMaskedLayerShowsTheSameSourceFramesAsTheFilterGraph) {
  // A grey base of 2.5 s whose luma (126) lies between two digits, and the numbered picture from 0.5 s to
  // its end at 2.5 s, once plain (the filter graph draws it) and once in a circle (drawn frame by frame).
  const std::string grey = custom_media_fixture(
      "grey_2.5s_320x180_30.mp4", {"-f", "lavfi", "-i", "color=c=0x808080:size=320x180:rate=30:duration=2.5",
                                   "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-an"});
  const std::map<std::string, std::string> sources = {{"grey", grey}, {"numbered", numbered_frames_fixture(2)}};
  auto layered = [](Json mask) {
    Json layer = clip("pip", "numbered", 0.0, 2.0, 0.5);
    if (!mask.is_null()) layer["mask"] = std::move(mask);
    return timeline(30, Json::array({{{"id", "base"}, {"kind", "video"}, {"index", 0},
                                      {"clips", Json::array({clip("g", "grey", 0.0, 2.5, 0.0)})}},
                                     {{"id", "pip"}, {"kind", "overlay"}, {"index", 1}, {"clips", Json::array({layer})}}}));
  };
  const std::vector<int> plain = render_numbers(layered(nullptr), sources);
  const std::vector<int> circled = render_numbers(layered({{"shape", "circle"}}), sources);
  ASSERT_EQ(plain.size(), 75u);
  ASSERT_EQ(circled.size(), 75u);
  for (int f = 0; f < 75; ++f) {
    // Output frame f shows source frame f - 15 from the layer's start on, the bare base before it.
    const int expected = f < 15 ? -1 : f - 15;
    EXPECT_EQ(plain[f], expected) << "output frame " << f << " on the filter graph";
    EXPECT_EQ(circled[f], expected) << "output frame " << f << " drawn frame by frame";
  }
}

}  // namespace
}  // namespace kovtan::testing
