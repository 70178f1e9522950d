// Outlined text on real fonts: the outline offsets, the glyph masks and where they are pasted, the pixels
// of an outlined letter, mixed-script drawing and the mask cache.
#include "text/outlined_text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "text/font_styles.h"
#include "text/text_runs.h"
#include "text_fixtures.h"

namespace kovtan::motion_graphics {
namespace {

const Rgba kWhite = {255, 255, 255, 255};
const Rgba kRed = {255, 0, 0, 255};

TEST(OutlinedText, OffsetsFormAClippedDiamond) {
  struct Case {
    int width;
    size_t count;
  };
  for (Case c : {Case{0, 0}, Case{1, 8}, Case{2, 20}, Case{4, 56}}) {
    auto offsets = outline_offsets(c.width);
    EXPECT_EQ(offsets.size(), c.count) << c.width;
    std::set<std::pair<int, int>> unique(offsets.begin(), offsets.end());
    EXPECT_EQ(unique.size(), offsets.size());
    EXPECT_EQ(unique.count({0, 0}), 0u);
  }
  auto two = outline_offsets(2);
  std::set<std::pair<int, int>> set(two.begin(), two.end());
  for (auto corner : {std::pair{2, 2}, {-2, 2}, {2, -2}, {-2, -2}}) EXPECT_EQ(set.count(corner), 0u);
  for (auto edge : {std::pair{2, 1}, {1, 2}, {-2, -1}, {-1, -2}}) EXPECT_EQ(set.count(edge), 1u);
  EXPECT_EQ(two.front(), (std::pair{-2, -1})) << "dx rises outside, dy inside";
  EXPECT_EQ(two[1], (std::pair{-2, 0}));
}

TEST(OutlinedText, EmptyTextMasksAndPastePositions) {
  ASSERT_TRUE(test::kFontsDirSet);
  FontPtr f = _get_font("bold", 60);
  GlyphMasksPtr m = _get_glyph_masks("", f, 4);
  EXPECT_EQ(m->fill_mask.size(), cv::Size(13, 13));
  EXPECT_EQ(m->outline_mask.size(), cv::Size(13, 13));
  EXPECT_EQ(cv::countNonZero(m->fill_mask) + cv::countNonZero(m->outline_mask), 0);
  EXPECT_EQ(m->origin, cv::Point(6, 6));

  struct Case {
    cv::Point2d pos;
    cv::Point at;
  };
  for (Case c : {Case{{10.5, 20.5}, {4, 14}}, Case{{11.5, 20.5}, {6, 14}}, Case{{10, 20}, {4, 14}},
                 Case{{10.51, 19.49}, {5, 13}}})
    EXPECT_EQ(paste_position(c.pos, {6, 6}), c.at) << c.pos;

  cv::Mat canvas(40, 40, CV_8UC4, cv::Scalar::all(0));
  size_t entries = glyph_mask_cache_entries();
  _draw_text_outlined_cached(canvas, {10, 10}, "", f, kWhite, kRed, 4);
  EXPECT_EQ(test::ink(canvas), 0);
  EXPECT_EQ(glyph_mask_cache_entries(), entries) << "empty text makes no masks";
}

TEST(OutlinedText, WidthZeroHasAMarginOfTwoAndNoOutline) {
  FontPtr f = _get_font("bold", 40);
  GlyphMasksPtr m = _get_glyph_masks("Hi", f, 0);
  TextBox box = f->text_box("Hi");
  EXPECT_EQ(m->fill_mask.cols, box.right - box.left + 4);
  EXPECT_EQ(m->fill_mask.rows, box.bottom - box.top + 4);
  EXPECT_EQ(m->origin, cv::Point(2 - box.left, 2 - box.top));
  EXPECT_EQ(cv::countNonZero(m->outline_mask), 0);
  EXPECT_GT(cv::countNonZero(m->fill_mask), 0);
}

// A white 60 px "O" with a red 4 px outline on a transparent canvas.
class OutlinedLetter : public ::testing::Test {
 protected:
  void draw(const Rgba& outline) {
    font_ = _get_font("bold", 60);
    canvas_ = cv::Mat(120, 120, CV_8UC4, cv::Scalar::all(0));
    _draw_text_outlined_cached(canvas_, {30, 20}, "O", font_, kWhite, outline, 4);
    masks_ = _get_glyph_masks("O", font_, 4);
    at_ = paste_position({30, 20}, masks_->origin);
    // The fill along the letter's middle row: where the left stroke starts and where it is full.
    row_ = masks_->fill_mask.rows / 2;
    const auto* fill = masks_->fill_mask.ptr<uint8_t>(row_);
    while (fill[first_ink_] == 0) ++first_ink_;
    int full = first_ink_;
    while (fill[full] < 255) ++full;
    int end = full;
    while (fill[end] == 255) ++end;
    mid_stroke_ = (full + end - 1) / 2;
  }
  cv::Vec4b pixel(int mask_x, int mask_y) const { return canvas_.at<cv::Vec4b>(at_.y + mask_y, at_.x + mask_x); }

  FontPtr font_;
  cv::Mat canvas_;
  GlyphMasksPtr masks_;
  cv::Point at_;
  int row_ = 0, first_ink_ = 0, mid_stroke_ = 0;
};

TEST_F(OutlinedLetter, RedOutlineAroundAWhiteFill) {
  draw(kRed);
  EXPECT_EQ(pixel(first_ink_ - 2, row_), cv::Vec4b(255, 0, 0, 255)) << "2 px outside the fill";
  EXPECT_EQ(pixel(mid_stroke_, row_), cv::Vec4b(255, 255, 255, 255)) << "the middle of the stroke";
  EXPECT_EQ(canvas_.at<cv::Vec4b>(119, 119), cv::Vec4b(0, 0, 0, 0)) << "a far corner";
  EXPECT_EQ(canvas_.at<cv::Vec4b>(0, 0), cv::Vec4b(0, 0, 0, 0));
}

TEST_F(OutlinedLetter, ATransparentOutlineIsLeftOut) {
  draw({255, 0, 0, 0});
  cv::Mat channels[4];
  cv::split(canvas_, channels);
  cv::Mat red_only = (channels[0] > 0) & (channels[1] == 0);
  EXPECT_EQ(cv::countNonZero(red_only), 0) << "no red anywhere";
  EXPECT_EQ(pixel(first_ink_ - 2, row_), cv::Vec4b(0, 0, 0, 0));
  EXPECT_EQ(pixel(mid_stroke_, row_), cv::Vec4b(255, 255, 255, 255));
}

TEST(OutlinedText, StampedVariantDrawsTheSameLetter) {
  FontPtr f = _get_font("bold", 60);
  cv::Mat stamped(120, 120, CV_8UC4, cv::Scalar::all(0));
  cv::Mat cached = stamped.clone();
  _draw_text_outlined(stamped, {30, 20}, "O", f, kWhite, kRed, 4);
  _draw_text_outlined_cached(cached, {30, 20}, "O", f, kWhite, kRed, 4);
  cv::Mat diff;
  cv::absdiff(stamped, cached, diff);
  double worst;
  cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
  EXPECT_LE(worst, 2) << "whole-pixel positions: only rounding may differ";
}

TEST(OutlinedText, FallbackRunsCarryInk) {
  FontPtr f = _get_font("bold", 40);
  for (std::string letter : {"\u0B85", "\u0915"}) {
    std::string text = "abc " + letter;
    auto [placed, box] = _layout_text_runs(text, f);
    ASSERT_EQ(placed.size(), 2u) << text;
    EXPECT_NE(placed[1].font, f);
    cv::Mat canvas(100, 300, CV_8UC4, cv::Scalar::all(0));
    _draw_text_outlined_cached(canvas, {10, 10}, text, f, kWhite, kRed, 2);
    GlyphMasksPtr m = _get_glyph_masks(text, f, 2);
    cv::Point at = paste_position({10, 10}, m->origin);
    int noto_x = at.x + m->origin.x + placed[1].x;
    cv::Rect noto_part(noto_x, 0, canvas.cols - noto_x, canvas.rows);
    EXPECT_GT(test::ink(canvas(noto_part)), 255.0 * 50) << text;
    cv::Mat stamped(100, 300, CV_8UC4, cv::Scalar::all(0));
    _draw_text_outlined(stamped, {10, 10}, text, f, kWhite, kRed, 2);
    EXPECT_GT(test::ink(stamped(noto_part)), 255.0 * 50) << text;
  }
}

TEST(OutlinedText, MaskCacheReusesByIdentityAndDropsTheOldest) {
  FontPtr f = _get_font("bold", 30);
  FontPtr twin = Font::from_file(test::kBuildFonts + "/Inter-Bold.ttf", 30);
  GlyphMasksPtr a = _get_glyph_masks("cache", f, 3);
  EXPECT_EQ(_get_glyph_masks("cache", f, 3), a);
  EXPECT_NE(_get_glyph_masks("cache", f, 2), a);
  EXPECT_NE(_get_glyph_masks("cache", twin, 3), a) << "another object of the same file";

  set_glyph_mask_cache_limit(1);
  GlyphMasksPtr kept = _get_glyph_masks("newest", f, 3);
  EXPECT_EQ(glyph_mask_cache_entries(), 1u);
  EXPECT_GT(cv::countNonZero(a->fill_mask), 0) << "masks held by a caller stay valid";
  EXPECT_NE(_get_glyph_masks("cache", f, 3), a) << "evicted masks are made again";
  set_glyph_mask_cache_limit(0);
  EXPECT_LE(glyph_mask_cache_bytes(), kGlyphMaskCacheBytes);
}

TEST(OutlinedText, ShadowDrawsBehindAndOffset) {
  FontPtr f = _get_font("bold", 40);
  cv::Mat canvas(100, 100, CV_8UC4, cv::Scalar::all(0));
  _draw_text_shadow(canvas, {10, 10}, "I", f, kWhite);
  cv::Mat only_shadow(100, 100, CV_8UC4, cv::Scalar::all(0));
  f->draw(only_shadow, 16, 16, "I", {0, 0, 0, 180});
  Coverage fill = f->coverage("I", 10, 10);
  Coverage shadow = f->coverage("I", 16, 16);
  EXPECT_EQ(shadow.x, fill.x + 6);
  EXPECT_EQ(shadow.y, fill.y + 6);
  // Below the fill's ink and inside the shadow's, the shadow colour shows.
  cv::Point p(shadow.x + shadow.mask.cols / 2, fill.y + fill.mask.rows + 2);
  EXPECT_EQ(canvas.at<cv::Vec4b>(p), only_shadow.at<cv::Vec4b>(p));
  EXPECT_EQ(canvas.at<cv::Vec4b>(p)[3], 180);
}

// An emoji in a text font's string is drawn from the emoji font in its own colours, inside an outline that
// follows its silhouette, at the fill's alpha, over a shadow of its silhouette: by both outlined variants
// and by the shadow, as for every other glyph.
TEST(OutlinedText, EmojiKeepTheirColoursInsideOutlineAndShadow) {
  const std::string square = "\U0001F7E5";  // a large red square
  FontPtr inter = _get_font("bold", 60);
  // Where the square's ink lies when the emoji font draws it alone at (20, 20), moved onto the text font's
  // baseline.
  const Coverage alone = _get_emoji_font(60)->coverage(square, 20, 20 + baseline_drop(inter, _get_emoji_font(60)));
  const cv::Rect ink = cv::boundingRect(alone.ink() > 128) + cv::Point(alone.x, alone.y);
  ASSERT_GT(ink.width, 50);
  const int row = ink.y + ink.height / 2, mid = ink.x + ink.width / 2;
  const Rgba blue = {0, 0, 255, 255};
  struct Case {
    const char* what;
    void (*draw)(cv::Mat&, cv::Point2d, std::string_view, const FontPtr&, const Rgba&, const Rgba&, int);
    int fill_alpha;
  };
  const Case cases[] = {
      {"cached", [](cv::Mat& t, cv::Point2d p, std::string_view s, const FontPtr& f, const Rgba& fill, const Rgba& o,
                    int w) { _draw_text_outlined_cached(t, p, s, f, fill, o, w); },
       255},
      {"cached, half faded", [](cv::Mat& t, cv::Point2d p, std::string_view s, const FontPtr& f, const Rgba& fill,
                                const Rgba& o, int w) { _draw_text_outlined_cached(t, p, s, f, fill, o, w); },
       128},
      {"stamped", [](cv::Mat& t, cv::Point2d p, std::string_view s, const FontPtr& f, const Rgba& fill, const Rgba& o,
                     int w) { _draw_text_outlined(t, p, s, f, fill, o, w); },
       255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cv::Mat canvas(120, 120, CV_8UC4, cv::Scalar::all(0));
    c.draw(canvas, {20, 20}, square, inter, {255, 255, 255, c.fill_alpha}, blue, 4);
    EXPECT_EQ(canvas.at<cv::Vec4b>(row, mid), cv::Vec4b(244, 67, 54, c.fill_alpha)) << "its own red, not white";
    EXPECT_EQ(canvas.at<cv::Vec4b>(row, ink.x - 2), cv::Vec4b(0, 0, 255, 255)) << "the outline beside it";
    EXPECT_EQ(canvas.at<cv::Vec4b>(ink.y - 2, mid), cv::Vec4b(0, 0, 255, 255)) << "and above it";
    EXPECT_EQ(canvas.at<cv::Vec4b>(row, ink.x - 8)[3], 0) << "nothing past the outline";
  }
  cv::Mat shadowed(120, 120, CV_8UC4, cv::Scalar::all(0));
  _draw_text_shadow(shadowed, {20, 20}, square, inter, kWhite);
  EXPECT_EQ(shadowed.at<cv::Vec4b>(row, mid), cv::Vec4b(244, 67, 54, 255));
  EXPECT_EQ(shadowed.at<cv::Vec4b>(ink.y + ink.height + 3, mid), cv::Vec4b(0, 0, 0, 180)) << "its shadow below";
  EXPECT_EQ(shadowed.at<cv::Vec4b>(row, ink.x + ink.width + 3), cv::Vec4b(0, 0, 0, 180)) << "and right of it";
}

}  // namespace
}  // namespace kovtan::motion_graphics
