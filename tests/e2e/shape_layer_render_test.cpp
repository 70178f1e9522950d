// Shape layers and a masked layer in a real render: a red circle, and a green square cut to a feathered
// circle (which the frame-by-frame compositor draws), over a grey base; read back at known pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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


// How many pixels the brightness (green) takes to climb from a tenth to nine tenths of white, walking from
// (x, y) in steps of (dx, dy) over a w-wide RGB frame; -1 when it never gets there.
double ramp_width(const std::vector<unsigned char>& rgb, int w, int x, int y, int dx, int dy) {
  int low = -1;
  for (int i = 0; i < 400; ++i) {
    const int level = rgb[(static_cast<std::size_t>(y + i * dy) * w + (x + i * dx)) * 3 + 1];
    if (low < 0 && level >= 26) low = i;
    if (level >= 230) return (i - low) * std::hypot(dx, dy);
  }
  return -1;
}

// White layers over black, each cut to a feathered mask: a 200 x 120 rectangle to a rounded rectangle of
// radius 30 with an 8 px feather, and a 160 px square to a circle with the same feather. Across each side the
// brightness ramps over at least the feather's width and alike, straight sides as the corners and the circle.
TEST_F(ShapeLayerRender, AFeatheredMaskRampsAlikeAcrossEverySide) {
  constexpr int w = 640, h = 360;
  const std::string black = custom_media_fixture(
      "black_2s_640x360_25.mp4", {"-f", "lavfi", "-i", "color=c=black:s=640x360:r=25:d=2", "-c:v", "libx264", "-preset",
                                  "ultrafast", "-pix_fmt", "yuv420p"});
  auto masked = [](const std::string& id, Json generator, double x, Json mask) {
    return Json{{"id", id + "s"}, {"kind", "overlay"}, {"index", id == "rect" ? 1 : 2},
                {"clips", Json::array({shape_clip(id, std::move(generator),
                                                  Json::array({{{"t", 0}, {"x", x}, {"y", 0}, {"mask_feather_px", 8}}}),
                                                  std::move(mask))})}};
  };
  Json tracks = Json::array(
      {{{"id", "base"}, {"kind", "video"}, {"index", 0},
        {"clips", Json::array({{{"id", "b"}, {"source_asset_id", "black"}, {"in_point_s", 0.0}, {"out_point_s", 2.0},
                                {"timeline_start_s", 0.0}}})}},
       masked("rect", {{"shape", "rect"}, {"width_px", 200}, {"height_px", 120}}, -0.45,
              {{"shape", "rounded_rect"}, {"radius_px", 30}}),
       masked("disc", {{"shape", "rect"}, {"width_px", 160}}, 0.5, {{"shape", "circle"}})});
  Json p = payload();
  p["timeline"] = {{"_id", "tl_feather"}, {"width", w}, {"height", h}, {"fps", 25}, {"tracks", tracks}};
  add_served_video(p, "black", black);
  const EngineRun out = run(request(p));
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  EXPECT_EQ(out.events().back()["event"], "done");
  const std::vector<unsigned char> rgb = video_frame_rgb(output_.string(), 25);
  ASSERT_EQ(rgb.size(), static_cast<std::size_t>(w) * h * 3);

  // The rectangle spans x 76..275, y 120..239 (centre 176, 180); the circle's square x 400..559, y 100..259.
  struct Walk {
    const char* edge;
    int x, y, dx, dy;
  };
  const Walk walks[] = {
      {"rectangle, left side", 30, 180, 1, 0},   {"rectangle, right side", 330, 180, -1, 0},
      {"rectangle, top side", 176, 70, 0, 1},    {"rectangle, bottom side", 176, 300, 0, -1},
      {"rectangle, top left corner", 41, 85, 1, 1},  // through the centre of its arc, (106, 150)
      {"rectangle, bottom right corner", 311, 274, -1, -1},
      {"circle, left", 340, 180, 1, 0},          {"circle, right", 620, 180, -1, 0},
      {"circle, top", 480, 40, 0, 1},            {"circle, bottom", 480, 320, 0, -1},
  };
  std::vector<double> widths;
  for (const Walk& walk : walks) {
    const double width = ramp_width(rgb, w, walk.x, walk.y, walk.dx, walk.dy);
    EXPECT_GE(width, 8.0) << walk.edge;
    widths.push_back(width);
  }
  const auto [narrowest, widest] = std::minmax_element(widths.begin(), widths.end());
  EXPECT_LE(*widest - *narrowest, 3.0) << ::testing::PrintToString(widths);
  EXPECT_TRUE(work_folders().empty());
}

}  // namespace
}  // namespace kovtan::testing
