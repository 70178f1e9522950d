#include "color/lut_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "color/builtin_luts.h"
#include "support/non_finite.h"

namespace kovtan::color_lut {
namespace {

using ::kovtan::testing::kNaN;

void expect_near(const Rgb& actual, const Rgb& expected, double tolerance, const std::string& where = "") {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(actual[c], expected[c], tolerance) << where << " channel " << c;
}

TEST(LutTable, IdentityWalksRedFastest) {
  EXPECT_EQ(identity_table(2), (LutTable{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0},
                                         {0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}}));
  const LutTable three = identity_table(3);
  ASSERT_EQ(three.size(), 27u);
  EXPECT_EQ(three[lattice_index(3, 1, 2, 0)], (Rgb{0.5, 1.0, 0.0}));
  EXPECT_EQ(identity_table(33)[lattice_index(33, 1, 0, 0)][0], 1.0 / 32);
  EXPECT_THROW(identity_table(1), std::invalid_argument);
}

TEST(LutTable, BlendMixesWithTheIdentityByClampedIntensity) {
  const LutTable look = builtin_table("kodachrome", 3);
  const LutTable ident = identity_table(3);
  struct Case {
    double intensity;
    double k;
  };
  for (const Case c : std::vector<Case>{{0.0, 0.0}, {-2.0, 0.0}, {0.25, 0.25}, {1.0, 1.0}, {3.0, 1.0}, {kNaN, 1.0}}) {
    const LutTable mixed = blend_with_identity(3, look, c.intensity);
    ASSERT_EQ(mixed.size(), look.size());
    for (std::size_t i = 0; i < look.size(); ++i) {
      for (int ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(mixed[i][ch], ident[i][ch] + (look[i][ch] - ident[i][ch]) * c.k) << c.intensity;
      }
    }
  }
  EXPECT_EQ(blend_with_identity(3, look, 0.0), ident);
  // Entries are paired by position: a short table gives a short result, nothing is invented.
  EXPECT_EQ(blend_with_identity(3, LutTable(5, Rgb{1, 1, 1}), 0.5).size(), 5u);
}

TEST(LutTable, SplitFindsCellAndFraction) {
  struct Case {
    double v;
    int size;
    int index;
    double fraction;
  };
  const std::vector<Case> cases = {
      {0.5, 33, 16, 0.0},  {0.03125, 33, 1, 0.0}, {1.0, 33, 31, 1.0}, {1.7, 33, 31, 1.0},
      {-0.2, 33, 0, 0.0},  {0.0, 33, 0, 0.0},     {kNaN, 33, 31, 1.0}, {0.0, 2, 0, 0.0},
      {0.3, 2, 0, 0.3},    {0.75, 2, 0, 0.75},    {1.0, 2, 0, 1.0},
  };
  for (const auto& c : cases) {
    const LatticeCoord got = split(c.v, c.size);
    EXPECT_EQ(got.index, c.index) << c.v << " size " << c.size;
    EXPECT_EQ(got.fraction, c.fraction) << c.v << " size " << c.size;
  }
}

TEST(LutTable, SampleHitsCornersExactlyAndInterpolatesBetween) {
  const LutTable table = builtin_table("film_print", 5);
  EXPECT_EQ(sample_trilinear(5, table, 0, 0, 0), table.front());
  EXPECT_EQ(sample_trilinear(5, table, 1, 1, 1), table.back());
  expect_near(sample_trilinear(5, table, -3, -0.1, -1), table.front(), 0);
  expect_near(sample_trilinear(5, table, 2, 1.5, 9), table.back(), 0);
  for (int ri = 0; ri < 5; ++ri) {
    for (int bi = 0; bi < 5; ++bi) {
      const Rgb got = sample_trilinear(5, table, ri / 4.0, 0.75, bi / 4.0);
      expect_near(got, table[lattice_index(5, ri, 3, bi)], 1e-15, "grid point");
    }
  }
  // The centre of a size-2 cube is the mean of its eight corners.
  const LutTable cube = {{0, 0, 0}, {8, 0, 0}, {0, 8, 0}, {0, 0, 8}, {1, 2, 3}, {4, 4, 4}, {2, 0, 2}, {7, 1, 0}};
  expect_near(sample_trilinear(2, cube, 0.5, 0.5, 0.5), {22 / 8.0, 15 / 8.0, 17 / 8.0}, 1e-15);
}

TEST(LutTable, SampleSkipsCornersWithoutWeight) {
  // Only the first corner carries weight at black; a NaN anywhere else must not leak into the result.
  LutTable table = identity_table(2);
  for (std::size_t i = 1; i < table.size(); ++i) table[i] = {kNaN, kNaN, kNaN};
  EXPECT_EQ(sample_trilinear(2, table, 0, 0, 0), (Rgb{0, 0, 0}));
  EXPECT_TRUE(std::isnan(sample_trilinear(2, table, 0.5, 0, 0)[0]));
}

TEST(LutTable, SampleAndResampleRefuseShortTables) {
  const LutTable short_table(7, Rgb{0, 0, 0});
  EXPECT_THROW(sample_trilinear(2, short_table, 1, 1, 1), std::invalid_argument);
  EXPECT_THROW(resample(2, short_table, 3), std::invalid_argument);
  EXPECT_THROW(resample(2, identity_table(2), 1), std::invalid_argument);
}

TEST(LutTable, ResampleKeepsTheFunctionOnTheNewGrid) {
  const LutTable up = resample(2, identity_table(2), 3);
  const LutTable ident3 = identity_table(3);
  ASSERT_EQ(up.size(), 27u);
  for (std::size_t i = 0; i < up.size(); ++i) expect_near(up[i], ident3[i], 1e-15, std::to_string(i));

  const LutTable look = builtin_table("teal_orange", 5);
  EXPECT_EQ(resample(5, look, 5), look);
  // Every old grid point is also a point of the grid of 9 (index doubled).
  const LutTable fine = resample(5, look, 9);
  ASSERT_EQ(fine.size(), 729u);
  for (int i = 0; i < 5; ++i) {
    expect_near(fine[lattice_index(9, 2 * i, 8 - 2 * i, 2)], look[lattice_index(5, i, 4 - i, 1)], 1e-15);
  }
}

}  // namespace
}  // namespace kovtan::color_lut
