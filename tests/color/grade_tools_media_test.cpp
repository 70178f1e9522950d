// Real ffmpeg runs the colour filter texts and the whole-file grade tools on small generated clips with sound.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "color/basic_tone.h"
#include "color/color_effects.h"
#include "color/grade_presets.h"
#include "color/grade_tools.h"
#include "common/process.h"
#include "support/build_cache.h"
#include "support/media_fixtures.h"
#include "support/scoped_cwd.h"
#include "support/test_paths.h"

namespace kovtan::color_grading {
namespace {

namespace fs = std::filesystem;
using Rgb = std::array<double, 3>;

// A 1 s 320x180 clip of a lavfi video source with a 440 Hz tone.
std::string clip_with_sound(const std::string& name, const std::string& video_source) {
  return kovtan::testing::custom_media_fixture(
      name, {"-f", "lavfi", "-i", video_source + ":size=320x180:rate=25:duration=1", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=48000:duration=1", "-c:v", "libx264", "-preset", "ultrafast",
             "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

// The mean colour (0..255) of a rectangle of the first frame, decoded to rgb24.
struct Region {
  int x, y, w, h;
};
constexpr Region kWhole = {0, 0, 320, 180};
constexpr Region kCorner = {0, 0, 24, 24};
constexpr Region kCentre = {140, 70, 40, 40};

Rgb frame_mean(const std::string& input, const Region& r, const std::string& filter = {}) {
  std::vector<std::string> cmd = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", input};
  if (!filter.empty()) cmd.insert(cmd.end(), {"-vf", filter});
  cmd.insert(cmd.end(), {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  const process::RunResult run = process::run(cmd, 60.0);
  EXPECT_EQ(run.returncode, 0) << run.err;
  Rgb mean = {0, 0, 0};
  if (run.out.size() < 320u * 180u * 3u) return mean;
  for (int y = r.y; y < r.y + r.h; ++y) {
    for (int x = r.x; x < r.x + r.w; ++x) {
      for (int c = 0; c < 3; ++c) mean[c] += static_cast<unsigned char>(run.out[(y * 320 + x) * 3 + c]);
    }
  }
  for (double& m : mean) m /= static_cast<double>(r.w * r.h);
  return mean;
}

// MD5 of the audio packets as they are stored (no decoding).
std::string audio_packets_md5(const std::string& path) {
  const auto run = process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path, "-map", "0:a", "-c",
                                 "copy", "-f", "md5", "-"},
                                60.0);
  EXPECT_EQ(run.returncode, 0) << run.err;
  return run.out;
}

void expect_colour(const Rgb& got, const Rgb& expected, double tolerance, const std::string& what) {
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(got[c], expected[c], tolerance)
        << what << " channel " << c << " of (" << got[0] << ", " << got[1] << ", " << got[2] << ")";
  }
}

class GradeToolsMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kovtan::testing::make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp/grade_tools_media");
    pattern_ = clip_with_sound("grade_testsrc2_sine_1s.mp4", "testsrc2=rate=25");
    black_ = clip_with_sound("grade_black_sine_1s.mp4", "color=c=black");
    grey_ = clip_with_sound("grade_grey_sine_1s.mp4", "color=c=0x808080");
    red_ = clip_with_sound("grade_red_sine_1s.mp4", "color=c=red");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string out(const std::string& name) const { return root_ + "/" + name; }

  std::string root_, pattern_, black_, grey_, red_;
};

Json curve(std::initializer_list<std::pair<double, double>> xy) {
  Json list = Json::array();
  for (const auto& [x, y] : xy) list.push_back(Json{{"x", x}, {"y", y}});
  return list;
}

TEST_F(GradeToolsMediaTest, BuilderTextsRunAsVideoFilters) {
  HslSecondary hsl;
  hsl.hue_center = 200;
  hsl.hue_shift = 12.5;
  hsl.sat_adjust = -0.4;
  RgbCurves curves;
  curves.master = curve({{0, 0}, {0.5, 0.6}, {1, 1}});
  curves.red = curve({{1, 0.9}, {0, 0.1}});
  const std::vector<std::string> texts = {
      build_color_wheels_filter({0.1, 0, -0.05}, {0, 0.2, 0}, {-1, 0, 1}),
      build_hsl_secondary_filter(hsl),
      build_chroma_key_filter(),
      build_chroma_key_filter("red@0.5", 0.3, 0.1),
      build_rgb_curves_filter(curves).value(),
      build_color_basic_filter({{"exposure", 1.0}, {"shadows", -0.5}, {"vibrance", 0.5}}).value(),
      build_color_basic_filter({{"blacks", -1.0}, {"shadows", -1.0}}).value(),
      build_color_finish_filter({{"sharpen", 0.5}, {"vignette", 0.5}, {"grain", 0.5}}).value(),
      build_white_balance_filter(20, -10),
      "curves=all='" + _curves_expr(-0.15, 0.05, 0.1) + "'",
  };
  for (const auto& text : texts) {
    const auto run = process::run(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", pattern_, "-vf", text, "-f", "null", "-"}, 60.0);
    EXPECT_EQ(run.returncode, 0) << text << "\n" << run.err;
  }
}

TEST_F(GradeToolsMediaTest, ToolsKeepTheSoundAndMoveThePicture) {
  struct Case {
    std::string name;
    std::string input;
    std::function<ToolResult(const std::string& in, const std::string& out)> tool;
    Json params;
    std::function<void(const std::string& out)> check;
  };
  std::vector<Case> cases = {
      {"lift raises black", black_,
       [](auto& in, auto& o) { return lift_gamma_gain(in, o, 1.0, 0.0, 0.0); },
       Json{{"shadows", 1.0}, {"mids", 0.0}, {"highlights", 0.0}},
       [](const std::string& o) { expect_colour(frame_mean(o, kWhole), {64, 64, 64}, 6, "lifted black"); }},
      // A positive temperature warms: 3500 K light turns grey orange, 9500 K blue.
      {"white balance +100 warms (3500 K)", grey_,
       [](auto& in, auto& o) { return white_balance(in, o, 100.0, 0.0); },
       Json{{"temperature", 100.0}, {"tint", 0.0}},
       [](const std::string& o) {
         const Rgb c = frame_mean(o, kWhole);
         EXPECT_GT(c[0] - c[2], 15) << "red above blue: " << c[0] << " " << c[2];
       }},
      {"white balance -100 with a tint cools (9500 K)", grey_,
       [](auto& in, auto& o) { return white_balance(in, o, -100.0, 60.0); },
       Json{{"temperature", -100.0}, {"tint", 60.0}},
       [](const std::string& o) {
         const Rgb c = frame_mean(o, kWhole);
         EXPECT_GT(c[2] - c[0], 15) << "blue above red: " << c[0] << " " << c[2];
       }},
      {"vignette darkens a corner", grey_,
       [](auto& in, auto& o) { return vignette_grain(in, o, 1.0, 0.0); },
       Json{{"vignette_strength", 1.0}, {"grain_strength", 0.0}},
       [](const std::string& o) {
         const Rgb corner = frame_mean(o, kCorner), centre = frame_mean(o, kCentre);
         EXPECT_LT(corner[1], centre[1] - 40) << corner[1] << " vs " << centre[1];
         EXPECT_NEAR(centre[1], 128, 8);
       }},
      {"grain alone", grey_,
       [](auto& in, auto& o) { return vignette_grain(in, o, 0.0, 0.5); },
       Json{{"vignette_strength", 0.0}, {"grain_strength", 0.5}},
       [](const std::string& o) { expect_colour(frame_mean(o, kWhole), {128, 128, 128}, 8, "grain keeps the mean"); }},
      {"noir look", red_,
       [](auto& in, auto& o) { return apply_cinematic_look(in, o, "noir", 3.0); },
       Json{{"preset", "noir"}, {"strength", 1.0}},
       [](const std::string& o) {
         const Rgb c = frame_mean(o, kCentre);
         EXPECT_LT(c[0] - c[2], 120) << "desaturated red: " << c[0] << " " << c[2];
       }},
  };
  // The warm looks warm and the cold one cools, as their names promise.
  for (const auto& [look, warm] : {std::pair<const char*, bool>{"warm_vlog", true}, {"golden_hour", true},
                                   {"cold_blue", false}}) {
    cases.push_back({std::string(look) + " look", grey_,
                     [look](auto& in, auto& o) { return apply_cinematic_look(in, o, look, 1.0); },
                     Json{{"preset", look}, {"strength", 1.0}}, [look, warm](const std::string& o) {
                       const Rgb c = frame_mean(o, kCentre);
                       const double red_minus_blue = c[0] - c[2];
                       if (warm) {
                         EXPECT_GT(red_minus_blue, 5) << look << ": " << c[0] << " " << c[2];
                       } else {
                         EXPECT_LT(red_minus_blue, -5) << look << ": " << c[0] << " " << c[2];
                       }
                     }});
  }
  const std::string source_md5 = audio_packets_md5(black_);
  for (const auto& c : cases) {
    const std::string output = out("graded.mp4");
    const ToolResult result = c.tool(c.input, output);
    ASSERT_TRUE(result.success()) << c.name << ": " << result.dumps();
    EXPECT_EQ(result.json().size(), 4u) << result.dumps();
    EXPECT_EQ(result.at("params"), c.params) << c.name;
    EXPECT_EQ(audio_packets_md5(output), audio_packets_md5(c.input)) << c.name;
    c.check(output);
  }
  EXPECT_EQ(audio_packets_md5(black_), source_md5);
}

TEST_F(GradeToolsMediaTest, EveryLookRuns) {
  double strength = 1.0;
  for (const auto& name : PRESET_NAMES) {
    const ToolResult result = apply_cinematic_look(pattern_, out(name + ".mp4"), name, strength);
    EXPECT_TRUE(result.success()) << name << " " << strength << ": " << result.dumps();
    EXPECT_EQ(result.operation(), "apply_cinematic_look");
    strength = strength == 1.0 ? 0.5 : 1.0;
  }
}

// A .cube file that swaps red and blue (size 2, red varying fastest).
void write_swap_cube(const std::string& path) {
  std::ofstream f(path);
  f << "TITLE \"swap\"\nLUT_3D_SIZE 2\n";
  for (int b = 0; b < 2; ++b)
    for (int g = 0; g < 2; ++g)
      for (int r = 0; r < 2; ++r) f << b << ".0 " << g << ".0 " << r << ".0\n";
}

TEST_F(GradeToolsMediaTest, LutFromAFolderWithQuoteAndColonSwapsRedAndBlue) {
  const std::string folder = root_ + "/it's a:b, [c]";
  fs::create_directories(folder);
  const std::string lut = folder + "/swap.CUBE";
  write_swap_cube(lut);
  struct Case {
    double intensity;
    double shown_intensity;
    Rgb expected;
  };
  const std::vector<Case> cases = {
      {1.0, 1.0, {0, 0, 254}},
      {7.0, 1.0, {0, 0, 254}},
      {0.5, 0.5, {127, 0, 127}},
      {0.25, 0.25, {190, 0, 64}},  // a quarter of the way to blue
      {-1.0, 0.0, {254, 0, 0}},
  };
  expect_colour(frame_mean(red_, kWhole), {254, 0, 0}, 6, "source");
  for (const auto& c : cases) {
    const std::string output = out("lut.mp4");
    const ToolResult result = apply_lut(red_, output, lut, c.intensity);
    ASSERT_TRUE(result.success()) << result.dumps();
    EXPECT_EQ(result.at("params"), (Json{{"lut_path", lut}, {"intensity", c.shown_intensity}}));
    expect_colour(frame_mean(output, kWhole), c.expected, 8, "intensity " + std::to_string(c.intensity));
    EXPECT_EQ(audio_packets_md5(output), audio_packets_md5(red_));
  }
}

TEST_F(GradeToolsMediaTest, DriveLetterPathWithBackslashesIsAcceptedAndReadWithSlashes) {
  // The check looks at the path as passed (here one file name holding backslashes); ffmpeg opens the path
  // with forward slashes, relative to the working folder, past the escaped drive colon.
  const kovtan::testing::ScopedCwd cwd(root_);
  const std::string as_passed = "C:\\x\\y.CUBE";
  std::ofstream(as_passed) << "not read by the tool";
  fs::create_directories("C:/x");
  write_swap_cube("C:/x/y.CUBE");
  const ToolResult result = apply_lut(red_, out("drive.mp4"), as_passed);
  ASSERT_TRUE(result.success()) << result.dumps();
  EXPECT_EQ(result.at("params"), (Json{{"lut_path", as_passed}, {"intensity", 1.0}}));
  expect_colour(frame_mean(out("drive.mp4"), kWhole), {0, 0, 254}, 8, "swapped through C:/x/y.CUBE");
}

TEST_F(GradeToolsMediaTest, FfmpegFailuresComeBackAsRecords) {
  const std::string broken_lut = root_ + "/broken.cube";
  std::ofstream(broken_lut) << "LUT_3D_SIZE 2\nnot numbers\n";
  struct Case {
    ToolResult result;
    std::string operation;
  };
  const std::vector<Case> cases = {
      {lift_gamma_gain(root_ + "/missing.mp4", out("a.mp4"), 0.5), "lift_gamma_gain"},
      {apply_lut(red_, out("b.mp4"), broken_lut), "apply_lut"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.result.success()) << c.result.dumps();
    ASSERT_TRUE(c.result.error().has_value());
    EXPECT_FALSE(c.result.error()->empty());
    EXPECT_EQ(c.result.operation(), c.operation);
    EXPECT_TRUE(c.result.contains("params"));
  }
}

TEST_F(GradeToolsMediaTest, ChromaKeyColourStaysOneValue) {
  const auto run = process::run({"ffmpeg", "-hide_banner", "-i", pattern_, "-vf",
                                 build_chroma_key_filter("red:1,drawbox"), "-f", "null", "-"},
                                60.0);
  EXPECT_NE(run.returncode, 0);
  EXPECT_NE(run.err.find("Unable to parse option value \"red:1,drawbox\" as color"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace kovtan::color_grading
