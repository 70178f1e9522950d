// The camera solve job on real videos encoded at test time: a textured plane panning by a known amount,
// a video too short to solve, a portrait source, and a decoder that breaks off halfway.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "camera_solve/solve_job.h"
#include "common/errors.h"
#include "support/fake_tools.h"
#include "support/media_fixtures.h"
#include "tracking/sliding_patch.h"

namespace kovtan::camsolve {
namespace {

namespace fs = std::filesystem;

constexpr double kDx = 2.0, kDy = 1.0;  // pixels a frame, as pan_video() moves

using trackpro::testing::pan_video;
using trackpro::testing::panned_texture;

TEST(SolveJob, PanningPlaneSolvesFlat) {
  std::vector<double> progress;
  const Json r = run_solve_job(pan_video(), {{"range_start_s", 1}, {"range_end_s", 2}},
                               [&](double p) { progress.push_back(p); });
  ASSERT_EQ(r["mode"], "flat") << json::dumps(r);
  ASSERT_EQ(r["cameras"].size(), 30u);
  ASSERT_EQ(r["times_ms"].size(), 30u);
  EXPECT_EQ(r["times_ms"][0], 1000.0);
  EXPECT_EQ(r["times_ms"][1], 1033.333);
  EXPECT_EQ(r["points"], Json::array());
  EXPECT_EQ(r["point_count"], 0);
  EXPECT_EQ(r["fps"], 30.0);
  EXPECT_EQ(r["width"], 640);
  EXPECT_EQ(r["height"], 360);
  EXPECT_FALSE(progress.empty());
  for (double p : progress) EXPECT_LE(p, 0.9);
  // Each camera maps the frame's corners (normalised: u = x / w − 0.5, v = (y − h / 2) / w) where the pan
  // has moved them since the range's first frame.
  for (int i = 0; i < 30; ++i) {
    const Json& c = r["cameras"][i];
    cv::Matx33d H;
    for (int n = 0; n < 9; ++n) H.val[n] = c[n].get<double>();
    for (auto [u, v] : {std::pair{-0.5, -0.28125}, {0.5, -0.28125}, {0.5, 0.28125}, {-0.5, 0.28125}}) {
      const cv::Vec3d p = H * cv::Vec3d(u, v, 1);
      EXPECT_NEAR(p[0] / p[2], u + kDx * i / 640, 0.005) << i;
      EXPECT_NEAR(p[1] / p[2], v + kDy * i / 640, 0.005) << i;
    }
  }
}

// The textured plane turning 0.25 degrees a frame about the picture's centre, 640 x 360, 1 s at 30 fps; and
// the same stored with pixels 4:3 wide (480 x 360 stored, 640 x 360 shown).
std::string rolling_video() {
  return trackpro::testing::drawn_video("solve_roll_640x360", 30, "30", [](int i) {
    cv::Mat out;
    const cv::Mat still = panned_texture(640, 360, 0, 0);
    cv::warpAffine(still, out, cv::getRotationMatrix2D({320, 180}, 0.25 * i, 1.0), still.size(), cv::INTER_CUBIC,
                   cv::BORDER_REFLECT);
    return out;
  });
}
std::string rolling_video_wide_pixels() {
  return kovtan::testing::custom_media_fixture(
      "solve_roll_sar43.mp4",
      {"-i", rolling_video(), "-vf", "scale=480:360,setsar=4/3", "-c:v", "libx264", "-crf", "16", "-threads", "1"});
}

// Where camera `c` (a homography in normalised frame units, or a 3-D camera's view) puts the frame's
// corners, in pixels of a 640-wide picture.
std::vector<cv::Point2d> corners_px(const Json& c) {
  cv::Matx33d H;
  for (int n = 0; n < 9; ++n) H.val[n] = c[n].get<double>();
  std::vector<cv::Point2d> out;
  for (auto [u, v] : {std::pair{-0.5, -0.28125}, {0.5, -0.28125}, {0.5, 0.28125}, {-0.5, 0.28125}}) {
    const cv::Vec3d p = H * cv::Vec3d(u, v, 1);
    out.emplace_back(p[0] / p[2] * 640, p[1] / p[2] * 640);
  }
  return out;
}

// Solved in the picture shown: a roll stays a roll, as in the square-pixel twin, and the size is the shown one.
TEST(SolveJob, PixelsThatAreNotSquareAreSolvedAsShown) {
  const Json square = run_solve_job(rolling_video(), Json::object());
  const Json wide = run_solve_job(rolling_video_wide_pixels(), Json::object());
  ASSERT_EQ(square["mode"], "flat") << json::dumps(square);
  ASSERT_EQ(wide["mode"], "flat") << json::dumps(wide);
  EXPECT_EQ(wide["width"], 640);
  EXPECT_EQ(wide["height"], 360);
  ASSERT_EQ(wide["cameras"].size(), square["cameras"].size());
  double worst = 0;
  for (std::size_t i = 0; i < square["cameras"].size(); ++i) {
    const auto a = corners_px(square["cameras"][i]), b = corners_px(wide["cameras"][i]);
    for (int k = 0; k < 4; ++k) worst = std::max(worst, std::hypot(a[k].x - b[k].x, a[k].y - b[k].y));
  }
  EXPECT_LT(worst, 1.0);
  // The last camera turns the picture by 29 x 0.25 degrees: equal and opposite off-diagonal terms.
  const Json& last = wide["cameras"].back();
  EXPECT_NEAR(last[1].get<double>(), -last[3].get<double>(), 0.01) << last;
}

TEST(SolveJob, ShortAndPortraitVideos) {
  const std::string four = trackpro::testing::drawn_video("solve_four_frames", 4, "30",
                                                          [](int i) { return panned_texture(320, 180, i, 0); });
  try {
    run_solve_job(four, Json::object());
    FAIL() << "four frames must not solve";
  } catch (const SolveError& e) {
    EXPECT_STREQ(e.what(), "This video is too short to solve");
  }
  const std::string tall = trackpro::testing::drawn_video("solve_portrait_1080x1920", 8, "30",
                                                          [](int i) { return panned_texture(1080, 1920, 3.0 * i, 0); });
  const Json r = run_solve_job(tall, Json::object());
  EXPECT_EQ(r["width"], 1080);
  EXPECT_EQ(r["height"], 1920);
  EXPECT_EQ(r["cameras"].size(), 8u);
}

TEST(SolveJob, DecoderBreakingOffFails) {
  const fs::path bin = fs::temp_directory_path() / ("kovtan-solve-bin-" + std::to_string(::getpid()));
  fs::create_directories(bin);
  // Half the frames of a 640 × 360 BGR decode, then a failure.
  {
    std::ofstream script(bin / "ffmpeg");
    script << "#!/bin/sh\n/usr/bin/ffmpeg \"$@\" | head -c " << 45 * 640 * 360 * 3 << "\nexit 1\n";
  }
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  const std::string video = pan_video();
  testing::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  try {
    run_solve_job(video, Json::object());
    FAIL() << "a broken decode must not solve";
  } catch (const SolveError& e) {
    EXPECT_STREQ(e.what(), "Couldn't read enough frames of this video");
  }
  fs::remove_all(bin);
}

}  // namespace
}  // namespace kovtan::camsolve
