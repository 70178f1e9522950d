#include "color/cube_format.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "color/builtin_luts.h"
#include "color/lut_table.h"
#include "common/errors.h"
#include "common/pycompat.h"
#include "support/non_finite.h"
#include "support/build_cache.h"
#include "support/test_paths.h"

namespace kovtan::color_lut {
namespace {

using ::kovtan::testing::kNaN;
using ::kovtan::testing::kInf;

// The eight rows of a size-2 identity LUT, red fastest.
const std::string kIdentityRows2 =
    "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";

std::string lut2(const std::string& header, const std::string& rows = kIdentityRows2) { return header + rows; }

std::string parse_error(const std::string& text) {
  try {
    parse_cube(text);
  } catch (const LutError& e) {
    return e.what();
  }
  return "<no error>";
}

// ---- reading ----------------------------------------------------------------------------------------

TEST(LutCubeParse, ReadsHeaderVariantsTheSame) {
  const std::vector<std::string> texts = {
      lut2("TITLE \"x\"\nLUT_3D_SIZE 2\n"),
      lut2("lut_3d_size 2\n"),                                   // keywords are case-insensitive
      lut2("# made by hand\n\n   \nLut_3d_Size 2\n"),            // comments and blank lines
      lut2("LUT_3D_INPUT_RANGE 0.0 1.0\nLUT_3D_SIZE 2\n"),       // other LUT_ header lines are skipped
      lut2("CHANNELS rgb\nLUT_3D_SIZE 2 trailing words\n"),      // letters-only keywords are skipped
      kIdentityRows2 + "LUT_3D_SIZE 2\n",                        // data may come before the size
      lut2("LUT_3D_SIZE 2\n", "0 0 0 9\n1 0 0 x y\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1 # white\n"),
  };
  const LutTable identity = identity_table(2);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto [size, table] = parse_cube(texts[i]);
    EXPECT_EQ(size, 2) << i;
    EXPECT_EQ(table, identity) << i;
  }
}

TEST(LutCubeParse, SplitsLinesAtEveryLineBoundary) {
  // CR LF, CR, vertical tab, form feed, 0x1C-0x1E, U+0085, U+2028 and U+2029 all end a line; other Unicode
  // white space (no-break space, ideographic space) separates tokens.
  const std::string text = "LUT_3D_SIZE 2\r\n0 0 0\r1 0 0\v0 1 0\f1 1 0\x1c" "0 0 1\x1d" "1\xc2\xa0" "0 1\x1e"
                           "0 1 1\xc2\x85" "1\xe3\x80\x80" "1 1\xe2\x80\xa8";
  const auto [size, table] = parse_cube(text);
  EXPECT_EQ(size, 2);
  EXPECT_EQ(table, identity_table(2));
}

TEST(LutCubeParse, AcceptsSizeBoundsAndNumberForms) {
  EXPECT_EQ(parse_cube(lut2("LUT_3D_SIZE +2\n")).first, 2);

  std::string big = "LUT_3D_SIZE 65\n";
  for (int i = 0; i < 65 * 65 * 65; ++i) big += "0.5 0.25 1e-1\n";
  const auto [size, table] = parse_cube(big);
  EXPECT_EQ(size, 65);
  ASSERT_EQ(table.size(), 274625u);
  EXPECT_EQ(table.back(), (Rgb{0.5, 0.25, 0.1}));

  const auto [s2, words] = parse_cube("LUT_3D_SIZE 2\n-.5 1_0.5 +2E0\n" + kIdentityRows2.substr(6));
  ASSERT_EQ(words.size(), 8u);
  EXPECT_EQ(words[0], (Rgb{-0.5, 10.5, 2.0}));
}

// A size-3 text whose row at grid point (ri, gi, bi) is (red[ri], green[gi], blue[bi]).
std::string axis_rows(const std::array<Rgb, 3>& per_channel) {
  std::string rows;
  for (int bi = 0; bi < 3; ++bi) {
    for (int gi = 0; gi < 3; ++gi) {
      for (int ri = 0; ri < 3; ++ri) {
        rows += pycompat::py_float_str(per_channel[0][ri]) + " " + pycompat::py_float_str(per_channel[1][gi]) + " " +
                pycompat::py_float_str(per_channel[2][bi]) + "\n";
      }
    }
  }
  return rows;
}

TEST(LutCubeParse, DomainIsTheInputRange) {
  struct Case {
    std::string domain;
    std::array<Rgb, 3> rows;      // per channel, the rows at the domain's three grid inputs
    std::array<Rgb, 3> expected;  // per channel, the table at inputs 0, 0.5 and 1
  };
  const Rgb clipped_0_2 = {0.0, 1.0, 1.0};  // min(x, 1) at inputs 0, 1, 2
  const Rgb ident = {0.0, 0.5, 1.0};
  const std::vector<Case> cases = {
      {"DOMAIN_MIN 0.0 0.0 0.0\nDOMAIN_MAX 2.0 2.0 2.0\n", {clipped_0_2, clipped_0_2, clipped_0_2}, {ident, ident, ident}},
      // Rows x at inputs -0.5, 0.5, 1.5: a shifted domain reads as the identity too.
      {"DOMAIN_MIN -0.5 -0.5 -0.5\nDOMAIN_MAX 1.5 1.5 1.5\n",
       {Rgb{-0.5, 0.5, 1.5}, Rgb{-0.5, 0.5, 1.5}, Rgb{-0.5, 0.5, 1.5}},
       {ident, ident, ident}},
      // x² over 0..2 (rows 0, 1, 4): input 0.5 lies half-way between the first two grid points.
      {"DOMAIN_MAX 2 2 2\n", {Rgb{0, 1, 4}, Rgb{0, 1, 4}, Rgb{0, 1, 4}}, {Rgb{0, 0.5, 1}, Rgb{0, 0.5, 1}, Rgb{0, 0.5, 1}}},
      // Equal bounds count as a span of 1: inputs below the minimum take its edge.
      {"DOMAIN_MIN 0.5 0.5 0.5\nDOMAIN_MAX 0.5 0.5 0.5\n",
       {Rgb{0.1, 0.2, 0.7}, Rgb{0.1, 0.2, 0.7}, Rgb{0.1, 0.2, 0.7}},
       {Rgb{0.1, 0.1, 0.2}, Rgb{0.1, 0.1, 0.2}, Rgb{0.1, 0.1, 0.2}}},
      // A maximum below the minimum mirrors the channel.
      {"DOMAIN_MIN 0 0 1\nDOMAIN_MAX 1 1 0\n", {ident, ident, Rgb{0.1, 0.2, 0.7}}, {ident, ident, Rgb{0.7, 0.2, 0.1}}},
      // Explicit default bounds leave values exactly as read.
      {"DOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 1 extra\n", {Rgb{0.1, 0.7, 1.3}, ident, ident}, {Rgb{0.1, 0.7, 1.3}, ident, ident}},
      // A later line replaces an earlier one, before or after the size line.
      {"DOMAIN_MAX 4 4 4\nLUT_3D_SIZE 3\ndomain_max 2 2 2\n", {clipped_0_2, clipped_0_2, clipped_0_2}, {ident, ident, ident}},
  };
  for (const auto& c : cases) {
    const CubeLut lut = read_cube("LUT_3D_SIZE 3\n" + c.domain + axis_rows(c.rows));
    ASSERT_EQ(lut.size, 3);
    EXPECT_EQ(lut.had_domain, c.domain.find("extra") == std::string::npos) << c.domain;
    for (int bi = 0; bi < 3; ++bi) {
      for (int gi = 0; gi < 3; ++gi) {
        for (int ri = 0; ri < 3; ++ri) {
          const Rgb& e = lut.table[lattice_index(3, ri, gi, bi)];
          EXPECT_NEAR(e[0], c.expected[0][ri], 1e-12) << c.domain << " red " << ri;
          EXPECT_NEAR(e[1], c.expected[1][gi], 1e-12) << c.domain << " green " << gi;
          EXPECT_NEAR(e[2], c.expected[2][bi], 1e-12) << c.domain << " blue " << bi;
        }
      }
    }
  }
}

TEST(LutCubeParse, FailuresNameTheFirstOffendingLine) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string size2 = "LUT_3D_SIZE 2\n";
  const std::vector<Case> cases = {
      {lut2(size2) + "LUT_1D_SIZE 1024\n", "1D LUTs aren't supported — export a 3D .cube (LUT_3D_SIZE)"},
      {lut2("LUT_3D_SIZE 33.0\n"), "Bad LUT_3D_SIZE line: 'LUT_3D_SIZE 33.0'"},
      {lut2("  LUT_3D_SIZE  \n"), "Bad LUT_3D_SIZE line: 'LUT_3D_SIZE'"},
      {lut2("LUT_3D_SIZE 1\n"), "LUT_3D_SIZE must be 2-65, got 1"},
      {lut2("LUT_3D_SIZE 66\n"), "LUT_3D_SIZE must be 2-65, got 66"},
      {lut2("LUT_3D_SIZE 128\n"), "LUT_3D_SIZE must be 2-65, got 128"},
      {lut2("LUT_3D_SIZE -3\n"), "LUT_3D_SIZE must be 2-65, got -3"},
      {lut2("LUT_3D_SIZE 0099999999999999999999\n"), "LUT_3D_SIZE must be 2-65, got 99999999999999999999"},
      {lut2(size2 + "DOMAIN_MIN 0 0\n"), "Bad DOMAIN_MIN line: 'DOMAIN_MIN 0 0'"},
      {lut2(size2 + "domain_max 1 x 1\n"), "Bad DOMAIN_MAX line: 'domain_max 1 x 1'"},
      {lut2(size2, "0.5 0.5\n"), "Bad LUT data line: '0.5 0.5'"},
      {lut2(size2, "0.1 abc 0.3\n"), "Bad LUT data line: '0.1 abc 0.3'"},
      {lut2(size2, "0x1p0 0 0\n"), "Bad LUT data line: '0x1p0 0 0'"},
      // Quoted line: double quotes when only a single quote occurs, escapes for \, tab and the rest.
      {lut2(size2, "0.1 it's 0.3\n"), "Bad LUT data line: \"0.1 it's 0.3\""},
      {lut2(size2, "a'b\"c d\n"), "Bad LUT data line: 'a\\'b\"c d'"},
      {lut2(size2, "0.1\t0.2\n"), "Bad LUT data line: '0.1\\t0.2'"},
      {lut2(size2, "0.1 0.2\\x\n"), "Bad LUT data line: '0.1 0.2\\\\x'"},
      {lut2(size2, "0.1 0.2 \x7f\n"), "Bad LUT data line: '0.1 0.2 \\x7f'"},
      {lut2(size2, "0.5 \xff\n"), "Bad LUT data line: '0.5 \xef\xbf\xbd'"},  // invalid UTF-8 reads as U+FFFD
      {lut2(size2, "0.5 caf\xc3\xa9 \xe2\x80\x8b\n"), "Bad LUT data line: '0.5 caf\xc3\xa9 \\u200b'"},
      // A byte-order mark is neither blank, comment nor keyword: the first line is a data line.
      {"\xef\xbb\xbf" + lut2(size2), "Bad LUT data line: '\\ufeffLUT_3D_SIZE 2'"},
      {kIdentityRows2, "Missing LUT_3D_SIZE — not a 3D .cube file"},
      {size2 + "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n", "Expected 8 entries for size 2, found 7"},
      {size2 + kIdentityRows2 + "1 1 1\n", "Expected 8 entries for size 2, found 9"},
      // Rows past size³ are counted, not kept.
      {[&] {
         std::string text = size2 + kIdentityRows2;
         for (int i = 0; i < 20000; ++i) text += "0 0 0\n";
         return text;
       }(),
       "Expected 8 entries for size 2, found 20008"},
      // Entries that are not finite numbers are refused by their row number, whatever the intensity.
      {lut2(size2, "0 nan 0\n" + kIdentityRows2.substr(6)), "LUT entry 1 is not a finite colour: '0 nan 0'"},
      {lut2(size2, "0 0 0\n1 0 inf\n"), "LUT entry 2 is not a finite colour: '1 0 inf'"},
      {lut2(size2, "0 0 0\n1 0 0\n-Infinity 1 0\n"), "LUT entry 3 is not a finite colour: '-Infinity 1 0'"},
      {lut2(size2 + "DOMAIN_MAX 1 inf 1\n"), "Bad DOMAIN_MAX line: 'DOMAIN_MAX 1 inf 1'"},
      {lut2(size2 + "DOMAIN_MIN nan 0 0\n"), "Bad DOMAIN_MIN line: 'DOMAIN_MIN nan 0 0'"},
      // The first offending line wins over later ones and over the end-of-file checks.
      {"0 0\nLUT_1D_SIZE 4\n", "Bad LUT data line: '0 0'"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

// ---- writing ----------------------------------------------------------------------------------------

TEST(LutCubeFormat, WritesTheIdentityOfSizeTwo) {
  EXPECT_EQ(format_cube(2, identity_table(2)),
            "TITLE \"Kovtan\"\n"
            "LUT_3D_SIZE 2\n"
            "DOMAIN_MIN 0.0 0.0 0.0\n"
            "DOMAIN_MAX 1.0 1.0 1.0\n"
            "0.000000 0.000000 0.000000\n"
            "1.000000 0.000000 0.000000\n"
            "0.000000 1.000000 0.000000\n"
            "1.000000 1.000000 0.000000\n"
            "0.000000 0.000000 1.000000\n"
            "1.000000 0.000000 1.000000\n"
            "0.000000 1.000000 1.000000\n"
            "1.000000 1.000000 1.000000\n");
}

TEST(LutCubeFormat, RowsUseSixCorrectlyRoundedDecimals) {
  struct Case {
    Rgb entry;
    std::string row;
  };
  const std::vector<Case> cases = {
      {{0.0, 0.5, 1.0}, "0.000000 0.500000 1.000000"},
      {{1.0 / 3, 2.0 / 3, -0.0}, "0.333333 0.666667 -0.000000"},
      {{0.1234565, 0.9999995, -1e-9}, "0.123456 1.000000 -0.000000"},  // the first double lies below the half
      {{0.0078125, 0.0234375, 1.5}, "0.007812 0.023438 1.500000"},     // exact ties go to even; no clamping
      {{kNaN, kInf, -kInf}, "nan inf -inf"},
      {{-kNaN, -2.25, 1e20}, "nan -2.250000 100000000000000000000.000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(cube_row(c.entry), c.row);
}

TEST(LutCubeFormat, TitleStaysOneQuotedLine) {
  const std::string text = format_cube(2, identity_table(2), "luts/\"odd\" it's\nname\r\n\xe2\x80\xa8x.cube");
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "TITLE \"luts/odd itsnamex.cube\"\n");
  EXPECT_EQ(parse_cube(text).second, identity_table(2));
}

TEST(LutCubeFormat, DefaultSizeTableHasOneRowPerEntry) {
  const std::string text = format_cube(DEFAULT_SIZE, builtin_table("noir"));
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 4u + 35937u);
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text[text.size() - 2], '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(LutCubeFormat, ReadingBackGivesEntriesRoundedToSixDecimals) {
  const LutTable table = builtin_table("film_print", 5);
  const auto [size, read] = parse_cube(format_cube(5, table, "round trip"));
  EXPECT_EQ(size, 5);
  ASSERT_EQ(read.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(read[i][c], pycompat::py_round(table[i][c], 6)) << i;
  }
}

// ---- reading files -----------------------------------------------------------------------------------

class CubeFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = kovtan::testing::make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp/cube_file"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(CubeFileTest, LineBreaksAcrossTheReadersPiecesSplitAsInText) {
  // The file is read in 64 KiB pieces: a CR LF, a U+0085 and a U+2028 each straddle a piece boundary.
  const std::vector<std::string> breaks = {"\r\n", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"};
  for (const std::string& brk : breaks) {
    std::string text = "LUT_3D_SIZE 33\n";
    const LutTable ident = identity_table(33);
    std::size_t row = 0;
    for (const std::size_t boundary : {std::size_t{1} << 16, std::size_t{2} << 16, std::size_t{3} << 16}) {
      while (text.size() + 40 < boundary - 1) text += cube_row(ident[row++]) + "\n";
      text += "# " + std::string(boundary - 1 - text.size() - 2, '-');  // the break starts 1 byte before
      text += brk;
    }
    while (row < ident.size()) text += cube_row(ident[row++]) + brk;
    const CubeLut lut = read_cube_file(write("breaks.cube", text));
    EXPECT_EQ(lut.size, 33);
    EXPECT_EQ(lut.table, parse_cube(text).second);
  }
}

TEST_F(CubeFileTest, FilesFarLargerThanAnyTableAreRefusedUnread) {
  // Sparse files: their size alone refuses them.
  for (const std::uintmax_t bytes : {MAX_CUBE_FILE_BYTES + 1, std::uintmax_t{300'000'000}}) {
    const std::string path = write("huge.cube", "LUT_3D_SIZE 65\n");
    std::filesystem::resize_file(path, bytes);
    try {
      read_cube_file(path);
      ADD_FAILURE() << bytes;
    } catch (const LutError& e) {
      EXPECT_EQ(std::string(e.what()), "LUT file is too large for a 3D .cube table: " + std::to_string(bytes) +
                                           " bytes, at most 33554432 are read");
    }
  }
}

}  // namespace
}  // namespace kovtan::color_lut
