// Real ffmpeg applies materialised built-in LUTs through lut3d_filter, from folders whose names hold every
// character that ffmpeg's two levels of filter parsing treat specially.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "color/builtin_luts.h"
#include "color/lut3d_filter.h"
#include "color/lut_materialize.h"
#include "common/process.h"
#include "support/build_cache.h"
#include "support/media_fixtures.h"
#include "support/test_paths.h"

namespace kovtan::color_lut {
namespace {

namespace fs = std::filesystem;

using Rgb8 = std::array<double, 3>;

// Decodes the first frame of `input` through `filter` to raw rgb24 and returns its mean colour (0..255).
Rgb8 first_frame_mean(const std::string& input, const std::string& filter, const std::string& cwd = {}) {
  std::vector<std::string> cmd = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", input};
  if (!filter.empty()) {
    cmd.push_back("-vf");
    cmd.push_back(filter);
  }
  for (const char* arg : {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}) cmd.push_back(arg);
  const process::RunResult r = process::run(cmd, 60.0, cwd);
  EXPECT_EQ(r.returncode, 0) << filter << "\n" << r.err;
  Rgb8 mean = {0, 0, 0};
  const std::size_t pixels = r.out.size() / 3;
  if (pixels == 0) return mean;
  for (std::size_t i = 0; i < pixels * 3; ++i) mean[i % 3] += static_cast<unsigned char>(r.out[i]);
  for (double& m : mean) m /= static_cast<double>(pixels);
  return mean;
}

void expect_colour(const Rgb8& got, const Rgb8& expected, double tolerance, const std::string& what) {
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(got[c], expected[c], tolerance) << what << " channel " << c << " of (" << got[0] << ", " << got[1]
                                                << ", " << got[2] << ")";
  }
}

const LutFetcher kNoStore = [](const std::string&) { return std::optional<std::string>(); };

class LutMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kovtan::testing::make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp/color_lut_media");
    red_ = kovtan::testing::media_fixture("red_1s_320x240.mp4");
    black_ = kovtan::testing::custom_media_fixture(
        "black_1s_64x64.mp4", {"-f", "lavfi", "-i", "color=c=black:size=64x64:rate=25:duration=1", "-c:v",
                               "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-an"});
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string noir_in(const std::string& folder) {
    return materialize(Json{{"lut_key", "builtin:noir"}}, kNoStore, root_ + "/" + folder).value();
  }

  std::string root_, red_, black_;
};

// Noir turns red into the grey of its red-weighted mix: 0.612876 of full scale in every channel.
const Rgb8 kNoirRed = {156.3, 156.3, 156.3};

TEST_F(LutMediaTest, LooksMoveColoursFromAFolderWithQuoteAndColon) {
  const std::string folder = "render 'a':b/luts";
  expect_colour(first_frame_mean(red_, ""), {254, 0, 0}, 6, "source red");
  expect_colour(first_frame_mean(black_, ""), {0, 0, 0}, 3, "source black");

  struct Case {
    std::string input;
    std::string key;
    Rgb8 expected;
  };
  const std::vector<Case> cases = {
      {red_, "builtin:noir", kNoirRed},
      {black_, "builtin:cross_process", {0, 0, 30.6}},  // lifted blue shadows
      {black_, "builtin:matte_fade", {23, 23, 23}},     // lifted blacks
      {black_, "builtin:film_print", {4.8, 12.4, 16.7}},  // teal shadows
  };
  for (const auto& c : cases) {
    const std::string path = materialize(Json{{"lut_key", c.key}}, kNoStore, root_ + "/" + folder).value();
    ASSERT_NE(path.find("'a':b"), std::string::npos);
    expect_colour(first_frame_mean(c.input, lut3d_filter(path)), c.expected, 4, c.key);
  }
}

TEST_F(LutMediaTest, BlendedLutMovesHalfWay) {
  const std::string path =
      materialize(Json{{"lut_key", "builtin:noir"}, {"intensity", 0.5}}, kNoStore, root_ + "/x:y'z").value();
  // Half of red → grey: red (254 + 156) / 2, green and blue 156 / 2.
  expect_colour(first_frame_mean(red_, lut3d_filter(path)), {205, 78, 78}, 5, "noir at 0.5");
}

// The path with its backslashes read as separators, the way lut3d_filter writes it.
std::string forward_slashed(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

TEST_F(LutMediaTest, EveryAwkwardFolderNameOpensExactlyThatFile) {
  const std::vector<std::string> folders = {"it's", "a:b",    "c,d",   "[e]",        "f;g",
                                            "h\\i", "p\\:q", "r=s@t", "x',negate,'y", "u'\\'v"};
  for (const auto& folder : folders) {
    const std::string path = noir_in(folder);
    // A backslash is a separator to the filter: the file must be where that reading leads.
    const std::string opened = forward_slashed(path);
    if (opened != path) {
      fs::create_directories(fs::path(opened).parent_path());
      fs::copy_file(path, opened, fs::copy_options::overwrite_existing);
    }
    expect_colour(first_frame_mean(red_, lut3d_filter(path)), kNoirRed, 6, folder);
  }
}

TEST_F(LutMediaTest, BackslashIsReadAsASeparator) {
  // Noir in a folder named with a backslash, kodachrome where the slash reading of that path leads: the
  // filter opens the second, as the whole-file LUT tool does.
  const std::string path = noir_in("h\\i");
  const std::string slashed = forward_slashed(path);
  fs::create_directories(fs::path(slashed).parent_path());
  const std::string kodachrome = materialize(Json{{"lut_key", "builtin:kodachrome"}}, kNoStore, root_ + "/k").value();
  fs::copy_file(kodachrome, slashed);
  const Rgb8 expected = first_frame_mean(red_, lut3d_filter(kodachrome));
  ASSERT_GT(std::abs(expected[1] - kNoirRed[1]), 30) << "kodachrome and noir must tell apart";
  expect_colour(first_frame_mean(red_, lut3d_filter(path)), expected, 3, "backslash folder");
}

TEST_F(LutMediaTest, LeadingBlanksOfARelativePathAreKept) {
  const std::string name = "  edge.cube";
  fs::copy_file(noir_in("n"), root_ + "/" + name);
  expect_colour(first_frame_mean(red_, lut3d_filter(name), root_), kNoirRed, 6, "relative path with blanks");
}

}  // namespace
}  // namespace kovtan::color_lut
