#include "compositing/spaced_text.h"

#include <string>

#include <gtest/gtest.h>

#include "text/font_styles.h"
#include "text/outlined_text.h"
#include "text/text_fixtures.h"
#include "text/text_runs.h"

namespace kovtan::compositing {
namespace {

using motion_graphics::_get_font;
using motion_graphics::_runs_textbbox;
using motion_graphics::test::ink;

const motion_graphics::Rgba kWhiteFill = {255, 255, 255, 255};
const motion_graphics::Rgba kBlackOutline = {0, 0, 0, 255};

// A size of the bold style at which "I" has a right edge of exactly 10 px.
FontPtr font_where_I_is_10() {
  (void)motion_graphics::test::kFontsDirSet;
  for (int size = 4; size < 80; ++size) {
    FontPtr f = _get_font("bold", size);
    if (_runs_textbbox("I", f).right == 10) return f;
  }
  return nullptr;
}

TEST(SpacedText, WidthsRoundTheSpacedSumHalfToEven) {
  const FontPtr f = font_where_I_is_10();
  ASSERT_NE(f, nullptr);
  ASSERT_FALSE(f->is_builtin());
  struct Case {
    const char* text;
    double spacing;
    int width;
  };
  const Case cases[] = {
      {"III", 1.25, 32}, {"III", 1.75, 34}, {"I", 10.0, 10}, {"", 5.0, 0},
      {"III", 0.0, f->text_box("III").right}, {"III", -3.0, f->text_box("III").right},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_measure_spaced_width(c.text, f, c.spacing), c.width) << c.text << " " << c.spacing;
  }
}

TEST(SpacedText, MixedScriptsSumTheirRuns) {
  (void)motion_graphics::test::kFontsDirSet;
  const FontPtr f = _get_font("bold", 40);
  const std::string text = "ab\u0BA4\u0BAE\u0BBF";  // Latin then Tamil the Latin face lacks
  const auto runs = motion_graphics::_split_text_runs(text, f, 40);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(_measure_spaced_width(text, f, 0.0),
            runs[0].font->text_box(runs[0].text).right + runs[1].font->text_box(runs[1].text).right);
  EXPECT_GT(runs[1].font->text_box(runs[1].text).right, 0);
}

TEST(SpacedText, MemoKeysAndEviction) {
  (void)motion_graphics::test::kFontsDirSet;
  const FontPtr f = _get_font("bold", 33);
  const std::size_t before = spaced_width_cache_size();
  _measure_spaced_width("key", f, 0);
  _measure_spaced_width("key", f, 0.0);
  EXPECT_EQ(spaced_width_cache_size(), before + 1) << "0 and 0.0 are one key";
  EXPECT_EQ(_measure_spaced_width("key", f, -1.0), _measure_spaced_width("key", f, 0.0));
  EXPECT_EQ(spaced_width_cache_size(), before + 2) << "-1 is a key of its own";
  _measure_spaced_width("", f, 0.0);
  EXPECT_EQ(spaced_width_cache_size(), before + 2) << "empty text is not stored";

  // Two fonts loaded apart from one file never share an entry.
  const auto a = motion_graphics::Font::from_file(motion_graphics::test::kBuildFonts + "/Inter-Bold.ttf", 20);
  const auto b = motion_graphics::Font::from_file(motion_graphics::test::kBuildFonts + "/Inter-Bold.ttf", 20);
  const std::size_t boxes = textbbox_cache_size();
  EXPECT_EQ(_cached_textbbox("same", a), _cached_textbbox("same", b));
  EXPECT_EQ(textbbox_cache_size(), boxes + 2);
  EXPECT_EQ(_cached_textbbox("", a), (TextBox{0, 0, 0, 0}));

  for (int i = 0; spaced_width_cache_size() < MEASURE_SPACED_WIDTH_CACHE_MAX; ++i) {
    _measure_spaced_width("I", f, 1.0 + i);
  }
  _measure_spaced_width("one more", f, 0.5);
  EXPECT_EQ(spaced_width_cache_size(), 1u);
  for (int i = 0; textbbox_cache_size() < TEXTBBOX_CACHE_MAX; ++i) _cached_textbbox("b" + std::to_string(i), f);
  _cached_textbbox("one more", f);
  EXPECT_EQ(textbbox_cache_size(), 1u);
}

// With spacing the second character sits at the first one's right edge plus the spacing, on the same row.
TEST(SpacedText, DrawsCharacterByCharacterWithTheSpacing) {
  (void)motion_graphics::test::kFontsDirSet;
  const FontPtr f = _get_font("bold", 40);
  const double spacing = 5.0;
  cv::Mat spaced(80, 200, CV_8UC4, cv::Scalar::all(0));
  _draw_text_spaced(spaced, {10.0, 10.0}, "HI", f, kWhiteFill, spacing, kBlackOutline, 2);
  cv::Mat expected(80, 200, CV_8UC4, cv::Scalar::all(0));
  motion_graphics::_draw_text_outlined_cached(expected, {10.0, 10.0}, "H", f, kWhiteFill, kBlackOutline, 2);
  motion_graphics::_draw_text_outlined_cached(expected, {10.0 + _runs_textbbox("H", f).right + spacing, 10.0}, "I", f,
                                              kWhiteFill, kBlackOutline, 2);
  EXPECT_EQ(cv::norm(spaced, expected, cv::NORM_INF), 0.0);

  cv::Mat none(80, 200, CV_8UC4, cv::Scalar::all(0));
  cv::Mat negative = none.clone();
  _draw_text_spaced(none, {10.0, 10.0}, "HI", f, kWhiteFill, 0.0, kBlackOutline, 2);
  _draw_text_spaced(negative, {10.0, 10.0}, "HI", f, kWhiteFill, -4.0, kBlackOutline, 2);
  EXPECT_EQ(cv::norm(none, negative, cv::NORM_INF), 0.0);
  EXPECT_GT(ink(none), 0.0);
  cv::Mat empty(20, 20, CV_8UC4, cv::Scalar::all(0));
  _draw_text_spaced(empty, {2.0, 2.0}, "", f, kWhiteFill, 3.0, kBlackOutline, 2);
  EXPECT_EQ(ink(empty), 0.0);
}

}  // namespace
}  // namespace kovtan::compositing
