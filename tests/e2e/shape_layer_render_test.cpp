// Shape layers and a masked layer in a real render: a red circle, and a green square cut to a feathered
// circle (which the frame-by-frame compositor draws), over a grey base; read back at known pixels.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/capsule_factory.h"
#include "support/media_fixtures.h"
#include "support/render_job_harness.h"
#include "support/video_frames.h"

namespace kovtan::testing {
namespace {

namespace fs = std::filesystem;

class ShapeLayerRender : public RenderJobHarness {};

Json shape_clip(const std::string& id, Json generator, Json keyframes, Json mask = nullptr) {
  Json c = {{"id", id},          {"source_kind", "shape"},   {"in_point_s", 0.0}, {"out_point_s", 2.0},
            {"timeline_start_s", 0.0}, {"generator", std::move(generator)}, {"keyframes", std::move(keyframes)}};
  if (!mask.is_null()) c["mask"] = std::move(mask);
  return c;
}

TEST_F(ShapeLayerRender, CircleAndMaskedSquare) {
  const std::string grey = custom_media_fixture(
      "grey_4s_320x180_30_tone.mp4", {"-f", "lavfi", "-i", "color=c=0x808080:s=320x180:r=30:d=4", "-f", "lavfi", "-i",
                                      "sine=frequency=440:sample_rate=48000:duration=4", "-c:v", "libx264", "-preset",
                                      "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
  Json p = payload();
  Json tracks = Json::array(
      {{{"id", "base"}, {"kind", "video"}, {"index", 0},
        {"clips", Json::array({{{"id", "g"}, {"source_asset_id", "grey"}, {"in_point_s", 0.0}, {"out_point_s", 2.0},
                                {"timeline_start_s", 0.0}}})}},
       {{"id", "circles"}, {"kind", "overlay"}, {"index", 1},
        {"clips", Json::array({shape_clip("dot", {{"shape", "circle"}, {"color", "#FF0000"}, {"width_px", 60}},
                                          Json::array({{{"t", 0}, {"x", -0.5}, {"y", 0}}}))})}},
       {{"id", "masked"}, {"kind", "overlay"}, {"index", 2},
        {"clips", Json::array({shape_clip("sq", {{"shape", "rect"}, {"color", "#00FF00"}, {"width_px", 100}},
                                          Json::array({{{"t", 0}, {"x", 0.5}, {"y", 0}, {"mask_feather_px", 3}}}),
                                          {{"shape", "circle"}})})}}});
  p["timeline"] = {{"_id", "tl_shapes"}, {"width", 320}, {"height", 180}, {"fps", 30}, {"tracks", tracks}};
  add_served_video(p, "grey", grey);
  const EngineRun out = run(request(p));
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  EXPECT_EQ(out.events().back()["event"], "done");

  const std::vector<unsigned char> rgb = video_frame_rgb(output_.string(), 30);
  ASSERT_EQ(rgb.size(), 320u * 180 * 3);
  struct Px {
    int x, y, r, g, b;
  };
  const Px checks[] = {
      {80, 90, 255, 0, 0},      // the circle's centre
      {53, 63, 128, 128, 128},  // its bounding box's corner
      {107, 117, 128, 128, 128},
      {240, 90, 0, 255, 0},     // the masked square's centre
      {193, 43, 128, 128, 128}, // its corners, cut away by the mask
      {287, 137, 128, 128, 128},
      {160, 20, 128, 128, 128},
  };
  for (const Px& c : checks) {
    const std::size_t at = (static_cast<std::size_t>(c.y) * 320 + c.x) * 3;
    EXPECT_NEAR(rgb[at], c.r, 16) << c.x << "," << c.y;
    EXPECT_NEAR(rgb[at + 1], c.g, 16) << c.x << "," << c.y;
    EXPECT_NEAR(rgb[at + 2], c.b, 16) << c.x << "," << c.y;
  }
  EXPECT_TRUE(work_folders().empty());
}

}  // namespace
}  // namespace kovtan::testing
