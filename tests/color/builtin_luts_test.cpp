#include "color/builtin_luts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "color/camera_log.h"
#include "color/looks.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/pycompat.h"
#include "support/non_finite.h"

namespace kovtan::color_lut {
namespace {

using ::kovtan::testing::kNaN;

Rgb rounded(const Rgb& v, int decimals = 6) {
  return {pycompat::py_round(v[0], decimals), pycompat::py_round(v[1], decimals), pycompat::py_round(v[2], decimals)};
}

Rgb clamped(const Rgb& v) { return {_clamp01(v[0]), _clamp01(v[1]), _clamp01(v[2])}; }

// ---- colour operations ------------------------------------------------------------------------------

TEST(LutCurves, ClampAndScurve) {
  EXPECT_EQ(_clamp01(-0.2), 0.0);
  EXPECT_EQ(_clamp01(1.5), 1.0);
  EXPECT_EQ(_clamp01(0.3), 0.3);
  EXPECT_TRUE(std::isnan(_clamp01(kNaN)));

  struct Case {
    double v, strength, pivot, expected;
  };
  const std::vector<Case> cases = {
      {0.37, 0.0, 0.5, 0.37}, {1.3, 0.0, 0.5, 1.0},  {1.3, 0.5, 0.5, 1.0},    {-0.2, 0.5, 0.5, 0.0},
      {0.25, 1.0, 0.5, 0.125}, {0.75, 1.0, 0.5, 0.875}, {0.0, 0.9, 0.45, 0.0}, {1.0, -0.3, 0.4, 1.0},
  };
  for (const auto& c : cases) EXPECT_EQ(_scurve(c.v, c.strength, c.pivot), c.expected) << c.v << " " << c.strength;
  for (double pivot : {0.4, 0.42, 0.45, 0.5}) EXPECT_NEAR(_scurve(pivot, 0.55, pivot), pivot, 1e-15);
  // Positive strength darkens below the pivot and brightens above it; negative flattens.
  EXPECT_LT(_scurve(0.3, 0.45), 0.3);
  EXPECT_GT(_scurve(0.7, 0.45), 0.7);
  EXPECT_GT(_scurve(0.3, -0.12), 0.3);
}

TEST(LutCurves, SaturationLiftGainAndSplitTone) {
  const double y = _luma(0.8, 0.3, 0.1);
  EXPECT_EQ(y, (0.2126 * 0.8 + 0.7152 * 0.3) + 0.0722 * 0.1);
  EXPECT_EQ(_sat(0.8, 0.3, 0.1, 0), (Rgb{y, y, y}));
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(_sat(0.8, 0.3, 0.1, 1)[c], (Rgb{0.8, 0.3, 0.1})[c], 1e-16);
  EXPECT_GT(_sat(0.8, 0.3, 0.1, 1.3)[0], 0.8);

  EXPECT_EQ(_lift_gain(0, 0.035, 0.96), 0.035);
  EXPECT_EQ(_lift_gain(1, 0.035, 0.96), 0.96);

  const Rgb shadow = {-0.02, 0.015, 0.035}, highlight = {0.035, 0.012, -0.03};
  EXPECT_EQ(_split_tone(0, 0, 0, shadow, highlight), shadow);
  EXPECT_EQ(rounded(_split_tone(1, 1, 1, shadow, highlight)), (Rgb{1.035, 1.012, 0.97}));
  EXPECT_EQ(_split_tone(0, 0, 0, shadow, highlight, 0.5), (Rgb{-0.01, 0.0075, 0.0175}));
}

// ---- looks ------------------------------------------------------------------------------------------

TEST(LutLooks, RawValuesBeforeTheGridClamp) {
  struct Case {
    const char* what;
    Rgb got;
    Rgb expected;
  };
  const std::vector<Case> cases = {
      {"kodachrome white", _look_kodachrome(1, 1, 1), {1.03, 0.99, 0.95}},
      {"kodachrome black", _look_kodachrome(0, 0, 0), {0.01, 0.0, 0.0}},
      {"matte black", _look_matte(0, 0, 0), {0.09, 0.09, 0.09}},
      {"matte white", _look_matte(1, 1, 1), {0.92, 0.92, 0.92}},
      {"matte grey", _look_matte(0.5, 0.5, 0.5), {0.505, 0.505, 0.505}},
      {"cross_process black", _look_cross_process(0, 0, 0), {0.0, 0.0, 0.12}},
      {"cross_process white", _look_cross_process(1, 1, 1), {1.0, 1.0, 0.85}},
      {"film_print black", _look_film_print(0, 0, 0), {0.018646, 0.048431, 0.065451}},
      {"teal_orange white", _look_teal_orange(1, 1, 1), {1.000275, 1.000275, 0.964702}},
      {"noir grey", _look_noir(0.5, 0.5, 0.5), {0.534494, 0.534494, 0.534494}},
      {"noir red", _look_noir(1, 0, 0), {0.612876, 0.612876, 0.612876}},
      {"noir green", _look_noir(0, 1, 0), {0.334743, 0.334743, 0.334743}},
  };
  for (const auto& c : cases) EXPECT_EQ(rounded(c.got), c.expected) << c.what;
}

TEST(LutLooks, BlackAndWhiteLooksKeepGreysNeutral) {
  for (double v : {0.0, 0.1, 0.37, 0.5, 0.8, 1.0}) {
    for (const Rgb got : {_look_bleach_bypass(v, v, v), _look_noir(v, v, v)}) {
      EXPECT_NEAR(got[0], got[1], 1e-15) << v;
      EXPECT_NEAR(got[1], got[2], 1e-15) << v;
    }
  }
  EXPECT_NEAR(_look_bleach_bypass(0.5, 0.5, 0.5)[0], 0.5, 1e-15);
}

TEST(LutLooks, TealOrangeSaturatesOnlyAboveDeepShadow) {
  // (0.2, 0.2, 0.2) has a luma of exactly 0.2, which is not above 0.2: no extra saturation.
  ASSERT_EQ(_luma(0.2, 0.2, 0.2), 0.2);
  auto toned = [](double v) {
    const Rgb s = _split_tone(v, v, v, {-0.06, 0.03, 0.07}, {0.07, 0.02, -0.06});
    return Rgb{_scurve(s[0], 0.3), _scurve(s[1], 0.3), _scurve(s[2], 0.3)};
  };
  auto spread = [](const Rgb& c) { return c[2] - c[0]; };
  const Rgb at = _look_teal_orange(0.2, 0.2, 0.2);
  EXPECT_NEAR(spread(at), spread(toned(0.2)), 1e-15);
  const double above = 0.2000001;
  EXPECT_NEAR(spread(_look_teal_orange(above, above, above)), 1.12 * spread(toned(above)), 1e-12);
}

// ---- camera log conversions -------------------------------------------------------------------------

TEST(LutCamera, DecodersFollowThePublishedCurves) {
  EXPECT_NEAR(_slog3_decode(95.0 / 1023), 0.0, 1e-15);
  EXPECT_NEAR(_slog3_decode(420.0 / 1023), 0.18, 1e-15);
  const double slog_break = 0.16736099187966763;
  EXPECT_NEAR(_slog3_decode(slog_break), 0.01125, 1e-13);
  EXPECT_NEAR(_slog3_decode(std::nextafter(slog_break, 0.0)), 0.01125, 1e-13);
  EXPECT_EQ(pycompat::py_round(_slog3_decode(0.0), 6), -0.014024);
  EXPECT_EQ(pycompat::py_round(_slog3_decode(1.0), 6), 38.420934);

  EXPECT_NEAR(_logc3_decode(0.092809), 0.0, 1e-15);
  EXPECT_NEAR(_logc3_decode(0.391007), 0.18, 1e-6);
  const double logc_break = 5.367655 * 0.010591 + 0.092809;
  EXPECT_NEAR(_logc3_decode(logc_break), 0.010591, 1e-15);  // the lower formula applies at the break

  EXPECT_NEAR(_vlog_decode(0.125), 0.0, 1e-15);
  EXPECT_NEAR(_vlog_decode(0.423311), 0.18, 1e-6);
  EXPECT_EQ(pycompat::py_round(_vlog_decode(0.181), 7), 0.0100001);  // the upper formula, strictly
}

TEST(LutCamera, FilmicToneCurve) {
  EXPECT_EQ(_filmic(0), 0.0);
  EXPECT_EQ(_filmic(-1), 0.0);
  EXPECT_EQ(_filmic(kNaN), 0.0);
  EXPECT_EQ(pycompat::py_round(_filmic(0.18), 6), 0.204713);
  EXPECT_EQ(_filmic(9.06), 1.0);
  EXPECT_EQ(_filmic(1e6), 1.0);
  EXPECT_LT(_filmic(9.0), 1.0);
}

TEST(LutCamera, ConversionsMapGreyBlackAndWhite) {
  struct Case {
    const char* id;
    double mid_grey_code;
  };
  for (const Case c : {Case{"slog3_to_709", 420.0 / 1023}, Case{"logc3_to_709", 0.391007},
                       Case{"vlog_to_709", 0.423311}}) {
    const ColorFn fn = BUILTIN_LUTS.find(c.id)->fn;
    const double g = c.mid_grey_code;
    EXPECT_EQ(rounded(fn(g, g, g), 4), (Rgb{0.5164, 0.5164, 0.5164})) << c.id;
    EXPECT_EQ(fn(0, 0, 0), (Rgb{0.0, 0.0, 0.0})) << c.id;
    EXPECT_EQ(fn(1, 1, 1), (Rgb{1.0, 1.0, 1.0})) << c.id;
  }
  // The factory binds exactly the named decoder and matrix.
  const LogTo709 vlog = _log_to_709(_vlog_decode, VGAMUT_TO_709);
  EXPECT_EQ(vlog(0.3, 0.5, 0.7), BUILTIN_LUTS.find("vlog_to_709")->fn(0.3, 0.5, 0.7));
  EXPECT_NE(vlog(0.3, 0.5, 0.7), _log_to_709(_slog3_decode, VGAMUT_TO_709)(0.3, 0.5, 0.7));
}

// ---- catalogue and tables ---------------------------------------------------------------------------

TEST(LutBuiltins, KeysAndIds) {
  EXPECT_FALSE(is_builtin(""));
  EXPECT_TRUE(is_builtin("builtin:noir"));
  EXPECT_TRUE(is_builtin("builtin:"));
  EXPECT_FALSE(is_builtin("Builtin:noir"));
  EXPECT_FALSE(is_builtin(" builtin:noir"));
  EXPECT_EQ(builtin_id("builtin:noir"), "noir");
  EXPECT_EQ(builtin_id("builtin:"), "");
  EXPECT_EQ(builtin_id("abc"), "");
}

TEST(LutBuiltins, CatalogueListsFourteenEntriesInOrder) {
  const std::vector<std::string> ids = {"film_print",   "kodachrome",  "eterna",     "bleach_bypass", "cross_process",
                                        "teal_orange",  "golden_hour", "matte_fade", "seventies",     "cool_night",
                                        "noir",         "slog3_to_709", "logc3_to_709", "vlog_to_709"};
  const Json list = list_builtins();
  ASSERT_EQ(list.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(list[i]["lut_key"], "builtin:" + ids[i]);
    EXPECT_EQ(list[i]["source"], "builtin");
  }
  EXPECT_EQ(json::dumps(list[0]),
            R"({"lut_key": "builtin:film_print", "name": "Film Print 2383", "category": "Film", )"
            R"("description": "Print-film contrast, teal shadows, warm highlights, soft blacks.", "source": "builtin"})");
  EXPECT_EQ(list[13]["name"], "V-Log \xe2\x86\x92 Rec.709");
  EXPECT_EQ(list[10]["category"], "Black & White");
  EXPECT_EQ(BUILTIN_LUTS.find("golden_hour")->fn, &_look_golden);
  EXPECT_EQ(BUILTIN_LUTS.find("matte_fade")->fn, &_look_matte);
  EXPECT_EQ(BUILTIN_LUTS.find("nope"), nullptr);
}

TEST(LutBuiltins, TableOfSizeTwoHoldsTheCornersClamped) {
  for (const BuiltinLut& entry : BUILTIN_LUTS) {
    const LutTable table = builtin_table(entry.id, 2);
    ASSERT_EQ(table.size(), 8u) << entry.id;
    EXPECT_EQ(table[0], clamped(entry.fn(0, 0, 0))) << entry.id;
    EXPECT_EQ(table[1], clamped(entry.fn(1, 0, 0))) << entry.id;
    EXPECT_EQ(table[2], clamped(entry.fn(0, 1, 0))) << entry.id;
    EXPECT_EQ(table[4], clamped(entry.fn(0, 0, 1))) << entry.id;
    EXPECT_EQ(table[7], clamped(entry.fn(1, 1, 1))) << entry.id;
  }
  EXPECT_EQ(rounded(builtin_table("kodachrome", 2)[7]), (Rgb{1.0, 0.99, 0.95}));
  EXPECT_EQ(rounded(builtin_table("matte_fade", 2)[0]), (Rgb{0.09, 0.09, 0.09}));
  EXPECT_EQ(rounded(builtin_table("matte_fade", 2)[7]), (Rgb{0.92, 0.92, 0.92}));
  EXPECT_EQ(rounded(builtin_table("cross_process", 2)[0]), (Rgb{0.0, 0.0, 0.12}));
  EXPECT_EQ(rounded(builtin_table("cross_process", 2)[7]), (Rgb{1.0, 1.0, 0.85}));
  EXPECT_EQ(rounded(builtin_table("teal_orange", 2)[7]), (Rgb{1.0, 1.0, 0.964702}));
}

TEST(LutBuiltins, DefaultTablesStayInRange) {
  for (const BuiltinLut& entry : BUILTIN_LUTS) {
    const LutTable table = builtin_table(entry.id);
    ASSERT_EQ(table.size(), 35937u) << entry.id;
    for (const Rgb& e : table) {
      for (double v : e) ASSERT_TRUE(v >= 0.0 && v <= 1.0) << entry.id;
    }
    EXPECT_EQ(table[1], clamped(entry.fn(1.0 / 32, 0, 0))) << entry.id;
    EXPECT_EQ(table.back(), clamped(entry.fn(1, 1, 1))) << entry.id;
    if (entry.category == "Camera") {
      EXPECT_EQ(table.front(), (Rgb{0, 0, 0})) << entry.id;
      EXPECT_EQ(table.back(), (Rgb{1, 1, 1})) << entry.id;
    }
  }
  const LutTable noir = builtin_table("noir");
  for (const Rgb& e : noir) ASSERT_TRUE(e[0] == e[1] && e[1] == e[2]);
  EXPECT_EQ(pycompat::py_round(noir[32][0], 6), 0.612876);
}

TEST(LutBuiltins, UnknownIdsAndDegenerateSizes) {
  struct Case {
    std::string id;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{"nope", "Unknown built-in LUT 'nope'"},
                                         {"", "Unknown built-in LUT ''"},
                                         {"Noir", "Unknown built-in LUT 'Noir'"},
                                         {"it's", "Unknown built-in LUT \"it's\""}}) {
    try {
      builtin_table(c.id, 0);  // the id is checked before the size
      ADD_FAILURE() << c.id;
    } catch (const LutError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_TRUE(builtin_table("noir", 0).empty());
  EXPECT_TRUE(builtin_table("noir", -4).empty());
  EXPECT_THROW(builtin_table("noir", 1), std::invalid_argument);
}

}  // namespace
}  // namespace kovtan::color_lut
