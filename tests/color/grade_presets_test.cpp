#include "color/grade_presets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/non_finite.h"

namespace kovtan::color_grading {
namespace {

using ::kovtan::testing::kNaN;

Json gammas(double r, double b, double g) { return Json{{"gamma_r", r}, {"gamma_b", b}, {"gamma_g", g}}; }

// Records compare member order and values; the dump shows both on failure.
void expect_record(const Json& got, const Json& expected, const std::string& what) {
  EXPECT_EQ(got, expected) << what << ": " << got.dump();
  ASSERT_EQ(got.size(), expected.size()) << what;
  auto e = expected.begin();
  for (auto it = got.begin(); it != got.end(); ++it, ++e) EXPECT_EQ(it.key(), e.key()) << what;
}

TEST(GradePoints, TempTintAndWhiteBalance) {
  struct Case {
    Json got, expected;
    const char* what;
  };
  const std::vector<Case> cases = {
      {temp_tint_to_gamma(), gammas(1.0, 1.0, 1.0), "defaults"},
      {temp_tint_to_gamma(5, -5), gammas(1.35, 0.65, 0.7), "clamped to the scale"},
      {temp_tint_to_gamma(kNaN, 0), gammas(1.35, 0.65, 1.0), "NaN temp is the upper bound"},
      {white_balance_to_grade_point(), gammas(1.0, 1.0, 1.0), "wb defaults"},
      {white_balance_to_grade_point(50, -20), gammas(1.175, 0.825, 0.94), "wb 50 -20"},
      {white_balance_to_grade_point(150, 150), gammas(1.35, 0.65, 1.3), "wb 150 150"},
  };
  for (const auto& c : cases) expect_record(c.got, c.expected, c.what);
}

TEST(GradePoints, LiftGammaGain) {
  struct Case {
    double s, m, h, brightness, contrast;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 0.0, 1.0}, {0.5, -0.5, 0.25, 0.075, 0.85}, {5, 5, 5, 0.4, 1.8}, {-5, -5, -5, -0.4, 0.4}};
  for (const auto& c : cases) {
    expect_record(lift_gamma_gain_to_grade_point(c.s, c.m, c.h), Json{{"brightness", c.brightness}, {"contrast", c.contrast}},
                  std::to_string(c.s));
  }
}

TEST(GradePoints, CinematicLooks) {
  auto look = [](double c, double b, double s, double r, double bl, double g) {
    return Json{{"contrast", c}, {"brightness", b}, {"saturation", s}, {"gamma_r", r}, {"gamma_b", bl}, {"gamma_g", g}};
  };
  const Json neutral = look(1.0, 0.0, 1.0, 1.0, 1.0, 1.0);
  struct Case {
    const char* preset;
    double strength;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"teal_orange", 1.0, look(1.15, 0.02, 1.2, 1.07, 0.93, 0.976)},
      {"teal_orange", 0.5, look(1.075, 0.01, 1.1, 1.035, 0.965, 0.988)},
      // Rounding works on the exact doubles: 0.9825 lies below the tie, 1.0175 above.
      {"noir", 1.0, look(1.35, -0.05, 0.35, 0.983, 1.018, 1.0)},
      {"noir", 7.0, look(1.35, -0.05, 0.35, 0.983, 1.018, 1.0)},
      {"noir", kNaN, look(1.35, -0.05, 0.35, 0.983, 1.018, 1.0)},
      {"noir", -1.0, neutral},
      {"warm_vlog", 0.0, neutral},
  };
  for (const auto& c : cases) {
    expect_record(cinematic_look_to_grade_point(c.preset, c.strength).value(), c.expected,
                  std::string(c.preset) + " at " + std::to_string(c.strength));
  }
  for (const char* unknown : {"Noir", "sepia", "", "teal_orange "}) {
    EXPECT_EQ(cinematic_look_to_grade_point(unknown), std::nullopt) << unknown;
  }
}

TEST(GradePoints, ColourFilterModes) {
  const Json sepia_gammas = gammas(1.123, 0.878, 1.03);
  auto sepia = [&](double saturation) {
    Json out = Json{{"saturation", saturation}};
    out.update(sepia_gammas);
    return out;
  };
  struct Case {
    const char* mode;
    double saturation;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"Sepia", 1.0, sepia(0.85)},
      {"vintage", 2.0, sepia(1.7)},
      {"sepia", 5.0, sepia(1.7)},
      {"sepia", 0.5, sepia(0.425)},
      {" sepia", 1.0, Json{{"saturation", 1.0}}},
      {"VIVID", 0.3, Json{{"saturation", 2.0}, {"contrast", 1.15}}},
      {"bw", 1.5, Json{{"saturation", 0.0}}},
      {"Black and White", 1.0, Json{{"saturation", 0.0}}},
      {"grayscale", 1.0, Json{{"saturation", 0.0}}},
      {"BlackAndWhite", 1.0, Json{{"saturation", 0.0}}},
      {"custom", 3.0, Json{{"saturation", 2.0}}},
      {"custom", -1.0, Json{{"saturation", 0.0}}},
      {"custom", 1.23456, Json{{"saturation", 1.235}}},
      {"anything", 0.7, Json{{"saturation", 0.7}}},
  };
  for (const auto& c : cases) {
    expect_record(color_filter_mode_to_grade_point(c.mode, c.saturation, 45.0), c.expected, c.mode);
  }
  expect_record(color_filter_mode_to_grade_point(), Json{{"saturation", 1.0}}, "defaults");
}

TEST(LookPresets, NamesInTableOrderAndOptionalFields) {
  const std::vector<std::string> names = {"teal_orange", "moody_film", "warm_vlog", "clean_corporate",
                                          "vibrant_punchy", "cold_blue", "noir", "golden_hour", "pastel_dream",
                                          "high_fashion"};
  EXPECT_EQ(PRESET_NAMES, names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(PRESET_TO_GRADE_POINT[i].name, names[i]);
    // The first four looks have no contrast and brightness of their own.
    EXPECT_EQ(PRESETS[i].contrast.has_value(), i >= 4) << names[i];
    EXPECT_EQ(PRESETS[i].brightness.has_value(), i >= 4) << names[i];
  }
  EXPECT_EQ(find_preset("Teal_orange"), nullptr);
  EXPECT_EQ(find_preset("cold_blue"), &PRESETS[5]);
}

}  // namespace
}  // namespace kovtan::color_grading
