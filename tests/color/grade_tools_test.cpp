#include "color/grade_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "color/grade_presets.h"
#include "common/json.h"
#include "support/build_cache.h"
#include "support/non_finite.h"
#include "support/test_paths.h"

namespace kovtan::color_grading {
namespace {

namespace fs = std::filesystem;
using ::kovtan::testing::kNaN;

TEST(CurvesExpr, ThreePointsWithinTheirQuarters) {
  struct Case {
    double s, m, h;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, "0/0.000 0.5/0.500 1/1.000"},
      {1, 1, 1, "0/0.250 0.5/0.750 1/1.000"},
      {-1, -1, -1, "0/0.000 0.5/0.250 1/0.750"},
      {-0.15, 0.05, 0.1, "0/0.000 0.5/0.512 1/1.000"},  // 0.5 + 0.0125 lies just below 0.5125
      {0.4, -0.2, 1.2, "0/0.100 0.5/0.450 1/1.000"},
      {kNaN, 9, -9, "0/0.250 0.5/0.750 1/0.750"},
  };
  for (const auto& c : cases) EXPECT_EQ(_curves_expr(c.s, c.m, c.h), c.text) << c.s << " " << c.m << " " << c.h;
}

TEST(WhiteBalanceFilter, TemperatureAlwaysTintBeyondHalf) {
  struct Case {
    double temperature, tint;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, 0, "colortemperature=temperature=6500"},
      // Warmer is fewer Kelvin: the filter's value is the colour of the light the picture is shown in.
      {20, -10, "colortemperature=temperature=5900,colorbalance=rm=-0.050:gm=0.050"},
      {-20, 0, "colortemperature=temperature=7100"},
      {200, 100, "colortemperature=temperature=3500,colorbalance=rm=0.300:gm=-0.300"},
      {-200, -100, "colortemperature=temperature=9500,colorbalance=rm=-0.300:gm=0.300"},
      // 6492.5 K, a tie, goes to the even 6492.
      {0.25, 0.6, "colortemperature=temperature=6492,colorbalance=rm=0.003:gm=-0.003"},
      {0, 0.5, "colortemperature=temperature=6500"},
      {0, -0.5, "colortemperature=temperature=6500"},
      {10, 20, "colortemperature=temperature=6200,colorbalance=rm=0.100:gm=-0.100"},
      {kNaN, kNaN, "colortemperature=temperature=3500"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_white_balance_filter(c.temperature, c.tint), c.text) << c.temperature;
  EXPECT_EQ(build_white_balance_filter(), "colortemperature=temperature=6500");
}

TEST(VignetteGrainFilter, VignetteFirstAndWeakGrainStillWritten) {
  struct Case {
    double vignette, grain;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {0, 0, std::nullopt},
      {-1, 0, std::nullopt},
      {2.0, 0, "vignette=angle=1.5708"},
      {0, 0.01, "noise=alls=0:allf=t"},
      {0.25, 0.5, "vignette=angle=0.3927,noise=alls=20:allf=t"},
      {0, 7, "noise=alls=40:allf=t"},
  };
  for (const auto& c : cases) EXPECT_EQ(vignette_grain_filter(c.vignette, c.grain), c.text) << c.vignette;
}

TEST(ApplyLutFilter, ForwardSlashesEscapedColonAndQuotesAndTheBlendBelowFull) {
  struct Case {
    std::string path;
    double intensity;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/luts/a.cube", 1.0, "lut3d='/luts/a.cube'"},
      {"/luts/a.cube", 0.999, "lut3d='/luts/a.cube'"},
      {"C:\\x\\y.CUBE", 1.0, "lut3d='C\\:/x/y.CUBE'"},
      {"/l/it's:a.cube", 1.0, "lut3d='/l/it\\'\\''s\\:a.cube'"},
      {"/l/a,b[c];d=e.cube", 1.0, "lut3d='/l/a,b[c];d\\=e.cube'"},
      {"/luts/a.cube", 0.5,
       "split[orig][toGrade];[toGrade]lut3d='/luts/a.cube'[graded];[graded][orig]blend=all_mode=normal:"
       "all_opacity=0.500"},
      {"/luts/a.cube", 0.0,
       "split[orig][toGrade];[toGrade]lut3d='/luts/a.cube'[graded];[graded][orig]blend=all_mode=normal:"
       "all_opacity=0.000"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_lut_filter(c.path, c.intensity), c.text) << c.path;
}

TEST(CinematicLookFilter, TheLooksExactly) {
  struct Case {
    const char* preset;
    double strength;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"warm_vlog", 1.0,
       "curves=all='0/0.013 0.5/0.525 1/1.000',eq=saturation=1.150:contrast=1.000:brightness=0.000,"
       "colortemperature=temperature=5750,vignette=angle=0.1571"},
      {"cold_blue", 1.0,
       "curves=all='0/0.000 0.5/0.487 1/1.000',eq=saturation=0.850:contrast=1.180:brightness=-0.020,"
       "colortemperature=temperature=7400,colorbalance=rm=0.040:gm=-0.040,vignette=angle=0.4712,"
       "noise=alls=3:allf=t"},
      {"teal_orange", 1.0,
       "curves=all='0/0.000 0.5/0.512 1/1.000',eq=saturation=1.250:contrast=1.000:brightness=0.000,"
       "colorbalance=rs=-0.350:gs=0.050:bs=0.250:rh=0.300:gh=0.050:bh=-0.300,vignette=angle=0.3927,"
       "noise=alls=2:allf=t"},
      {"moody_film", 1.0,
       "curves=all='0/0.000 0.5/0.487 1/0.975',eq=saturation=0.750:contrast=1.000:brightness=0.000,"
       "colorbalance=rs=-0.150:bs=0.150:rh=-0.050:bh=0.100,colortemperature=temperature=6800,"
       "vignette=angle=0.7069,noise=alls=6:allf=t"},
      {"clean_corporate", 1.0,
       "curves=all='0/0.000 0.5/0.512 1/1.000',eq=saturation=1.000:contrast=1.000:brightness=0.000"},
      {"teal_orange", 0.0,
       "curves=all='0/0.000 0.5/0.500 1/1.000',eq=saturation=1.000:contrast=1.000:brightness=0.000,"
       "colorbalance=rs=-0.000:gs=0.000:bs=0.000:rh=0.000:gh=0.000:bh=-0.000"},
      {"moody_film", 0.0,
       "curves=all='0/0.000 0.5/0.500 1/1.000',eq=saturation=1.000:contrast=1.000:brightness=0.000,"
       "colorbalance=rs=-0.000:bs=0.000:rh=-0.000:bh=0.000,colortemperature=temperature=6500"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cinematic_look_filter(*find_preset(c.preset), c.strength), c.text) << c.preset << " " << c.strength;
  }
}

// Refusals come back before any child starts, so they need no media.
TEST(GradeTools, RefusalsAreThreeKeyRecords) {
  const std::string root = kovtan::testing::make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp/grade_tools");
  fs::create_directories(root + "/folder.cube");
  std::ofstream(root + "/look.3dl") << "x";
  std::string names;
  for (const auto& name : PRESET_NAMES) names += (names.empty() ? "'" : ", '") + name + "'";
  const std::string choose = ". Choose from: [" + names + "]";
  struct Case {
    ToolResult result;
    std::string error, operation;
  };
  const std::vector<Case> cases = {
      {vignette_grain("in.mp4", "out.mp4"), "Both vignette_strength and grain_strength are 0", "vignette_grain"},
      {vignette_grain("in.mp4", "out.mp4", -1, 0), "Both vignette_strength and grain_strength are 0",
       "vignette_grain"},
      {apply_lut("in.mp4", "out.mp4", root + "/missing.png"), "LUT file not found: " + root + "/missing.png",
       "apply_lut"},
      {apply_lut("in.mp4", "out.mp4", root + "/look.3dl"), "Only .cube LUT files are supported", "apply_lut"},
      {apply_cinematic_look("in.mp4", "out.mp4", "sepia"), "Unknown preset 'sepia'" + choose, "apply_cinematic_look"},
      {apply_cinematic_look("in.mp4", "out.mp4", "Noir", 0.5), "Unknown preset 'Noir'" + choose,
       "apply_cinematic_look"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result.json(), (Json{{"success", false}, {"error", c.error}, {"operation", c.operation}}))
        << c.result.dumps();
  }
  EXPECT_EQ(choose.substr(0, 40), ". Choose from: ['teal_orange', 'moody_fi");
  fs::remove_all(root);
}

TEST(GradeTools, SchemasEqualTheGoldenFile) {
  std::ifstream in(kovtan::testing::source_dir() + "/tests/color/color_grading_tools.json");
  std::stringstream text;
  text << in.rdbuf();
  const Json golden = json::parse_strict(text.str());
  EXPECT_EQ(json::dumps(COLOR_GRADING_TOOLS), json::dumps(golden));
}

}  // namespace
}  // namespace kovtan::color_grading
