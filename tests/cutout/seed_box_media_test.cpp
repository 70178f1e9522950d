// The seed box from a real probe frame of the two-squares source and the generated detector (red cells are
// people): the person the seed point names, the most confident one without it, and the probes that give none.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cutout/seed_box.h"
#include "support/build_cache.h"
#include "support/cutout_fixtures.h"
#include "support/fake_tools.h"
#include "support/media_fixtures.h"
#include "support/test_paths.h"
#include "support/tiny_models.h"
#include "tracking/general_detector.h"

namespace kovtan::cutout {
namespace {

namespace fs = std::filesystem;

bool centred_in_square(const SeedBox& b, int square_x) {
  const double cx = (b[0] + b[2]) / 2, cy = (b[1] + b[3]) / 2;
  return cx > square_x && cx < square_x + testing::kSquareSide && cy > testing::kSquareY &&
         cy < testing::kSquareY + testing::kSquareSide;
}

class SeedBoxProbe : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp/seed-box"); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string probe_path() const { return dir_ + "/probe.jpg"; }

  std::shared_ptr<reacquire::GeneralDetectorNet> detector_ =
      reacquire::load_general_detector(testing::tiny_model("detector_grid"));
  std::string video_ = testing::two_red_squares_video();
  std::string dir_;
};

TEST_F(SeedBoxProbe, ThePersonTheSeedPointNames) {
  ASSERT_TRUE(detector_);
  struct Case {
    const char* name;
    std::optional<SeedPoint> seed;
    std::optional<int> square_x;  // nullopt: either square
  };
  const std::vector<Case> cases = {
      {"seed on the left square", SeedPoint{140 / 640.0, 0.5}, testing::kLeftSquareX},
      {"seed on the right square", SeedPoint{480 / 640.0, 0.5}, testing::kRightSquareX},
      {"seed in the top-right corner, outside both", SeedPoint{1.0, 0.0}, testing::kRightSquareX},
      {"no seed: the most confident", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<SeedBox> box = resolve_seed_box(*detector_, video_, 0.2, 1.8, 640, 360, c.seed, probe_path());
    ASSERT_TRUE(box);
    if (c.square_x) {
      EXPECT_TRUE(centred_in_square(*box, *c.square_x));
    } else {
      EXPECT_TRUE(centred_in_square(*box, testing::kLeftSquareX) || centred_in_square(*box, testing::kRightSquareX));
    }
    EXPECT_FALSE(fs::exists(probe_path()));
  }
}

TEST_F(SeedBoxProbe, ProbesThatFindNobody) {
  struct Case {
    const char* name;
    std::string video;
    double in_s;
    std::optional<std::string> fake_probe;  // shell script run instead, with the probe path as $1
  };
  const std::vector<Case> cases = {
      {"no such source", dir_ + "/missing.mp4", 0, std::nullopt},
      {"past the source's end", video_, 10, std::nullopt},
      {"a probe file that is not an image", video_, 0, "echo junk > \"$1\""},
      {"a probe that fails", video_, 0, "exit 1"},
      {"blue only", testing::custom_media_fixture("blue_1s_640x360.mp4",
                                                  {"-f", "lavfi", "-i", "color=c=blue:s=640x360:r=30:d=1", "-c:v",
                                                   "libx264", "-pix_fmt", "yuv420p"}),
       0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process::Launcher inner = process::get_launcher();
    testing::ScopedLauncher swap([&](std::vector<std::string> args, process::LaunchOptions opts) {
      if (c.fake_probe) args = {"sh", "-c", *c.fake_probe, "sh", args.back()};
      return inner(std::move(args), std::move(opts));
    });
    EXPECT_EQ(resolve_seed_box(*detector_, c.video, c.in_s, c.in_s + 1, 640, 360, SeedPoint{0.5, 0.5}, probe_path()),
              std::nullopt);
    if (c.fake_probe && c.fake_probe->rfind("echo", 0) == 0) { EXPECT_FALSE(fs::exists(probe_path())); }
  }
}

}  // namespace
}  // namespace kovtan::cutout
