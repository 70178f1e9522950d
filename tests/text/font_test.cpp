// Fonts themselves: text boxes anchored on the ascender line, named instances and their real weight,
// complex shaping, the built-in font, drawing at fractional positions, colour emoji, and tabs.
#include "text/font.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include <opencv2/imgproc.hpp>

#include "text/mask_paste.h"
#include "text_fixtures.h"

namespace kovtan::motion_graphics {
namespace {

using test::kBuildFonts;

FontPtr inter_bold(int size) {
  auto f = Font::from_file(kBuildFonts + "/Inter-Bold.ttf", size);
  f->set_named_instance("Bold");
  return f;
}

TEST(Font, TextBoxIsAnchoredOnTheAscenderLine) {
  FontPtr f = inter_bold(60);
  EXPECT_EQ(f->text_box(""), TextBox{}) << "empty text";
  TextBox spaces = f->text_box("   ");
  EXPECT_EQ(spaces.left, 0);
  EXPECT_EQ(spaces.top, 0);
  EXPECT_EQ(spaces.bottom, 0) << "no ink, no height";
  EXPECT_GT(spaces.right, 20) << "the advance still counts";

  TextBox x = f->text_box("x");
  TextBox cap = f->text_box("H");
  TextBox desc = f->text_box("g");
  EXPECT_GT(x.top, cap.top) << "a lower-case letter starts lower than a capital";
  EXPECT_GT(cap.top, 0) << "capitals start below the ascender line";
  EXPECT_GT(desc.bottom, cap.bottom) << "descenders reach below the baseline";
  EXPECT_EQ(x.left, 0) << "left is min(0, ink)";
  TextBox two = f->text_box("HH");
  EXPECT_GT(two.right, cap.right + 20);
}

TEST(Font, NamedInstancesChangeTheInk) {
  auto plain = Font::from_file(kBuildFonts + "/Inter-Bold.ttf", 60);
  std::vector<std::string> names = plain->named_instances();
  EXPECT_NE(std::find(names.begin(), names.end(), "Bold"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Black"), names.end());
  EXPECT_EQ(plain->named_instance(), "");
  EXPECT_THROW(plain->set_named_instance("Bold "), FontError) << "names match exactly";

  auto bold = Font::from_file(kBuildFonts + "/Inter-Bold.ttf", 60);
  bold->set_named_instance("Bold");
  auto black = Font::from_file(kBuildFonts + "/Inter-Black.ttf", 60);
  black->set_named_instance("Black");
  auto ink_of = [](const Font& f) {
    cv::Mat canvas(120, 400, CV_8UC4, cv::Scalar::all(0));
    f.draw(canvas, 10, 10, "Hello", {255, 255, 255, 255});
    return test::ink(canvas);
  };
  double ink_default = ink_of(*plain), ink_bold = ink_of(*bold), ink_black = ink_of(*black);
  EXPECT_GT(ink_default, 0);
  EXPECT_GT(ink_bold, ink_default * 1.15) << "bold draws thicker than the file's default instance";
  EXPECT_GT(ink_black, ink_bold * 1.05) << "black draws thicker still";
  EXPECT_GT(bold->layout("Hello").advance_64, plain->layout("Hello").advance_64)
      << "the layout uses the instance's own advances";

  auto stat = Font::from_file(kBuildFonts + "/NotoSansTamil-Bold.ttf", 40);
  EXPECT_TRUE(stat->named_instances().empty()) << "a static font has no instances";
}

TEST(Font, ArabicIsShapedRightToLeftWithLigatures) {
  auto f = Font::from_file(test::kNotoArabicBold, 48);
  if (!f->shapes_complex_text()) GTEST_SKIP() << "this build lays text out without libraqm";
  const std::string salam = "\u0633\u0644\u0627\u0645";  // four letters; lam and alef join into one glyph
  TextLayout l = f->layout(salam);
  ASSERT_FALSE(l.glyphs.empty());
  EXPECT_LT(l.glyphs.size(), 4u);
  // Visual order left to right: the first letter (byte 0) ends up rightmost.
  EXPECT_EQ(l.glyphs.back().cluster, 0u);
  for (size_t i = 1; i < l.glyphs.size(); ++i) EXPECT_LT(l.glyphs[i].cluster, l.glyphs[i - 1].cluster);
  EXPECT_GT(f->text_box(salam).right, 0);
}

TEST(Font, BuiltinFontIsTenPixelsAndDrawsLatin) {
  FontPtr b = Font::builtin();
  EXPECT_EQ(Font::builtin(), b) << "one object for the process";
  EXPECT_TRUE(b->is_builtin());
  EXPECT_EQ(b->size(), 10);
  EXPECT_FALSE(b->shapes_complex_text());
  TextBox box = b->text_box("Hello");
  EXPECT_GT(box.right, 15);
  EXPECT_LE(box.bottom - box.top, 12);
  cv::Mat canvas(20, 60, CV_8UC4, cv::Scalar::all(0));
  b->draw(canvas, 2, 2, "Hello", {255, 0, 0, 255});
  EXPECT_GT(test::ink(canvas), 0);
}

TEST(Font, OpensOnlyFontData) {
  EXPECT_TRUE(Font::opens(test::read_bytes(kBuildFonts + "/Inter-Bold.ttf")));
  EXPECT_FALSE(Font::opens(""));
  EXPECT_FALSE(Font::opens("<html><body>" + std::string(5000, ' ') + "</body></html>"));
  // A file cut short is no font, though FreeType would open it: its last tables are missing.
  for (const std::string file : {"Anton-Regular.ttf", "Inter-Bold.ttf", "Merriweather-Bold.ttf"}) {
    const std::string whole = test::read_bytes(kBuildFonts + "/" + file);
    EXPECT_TRUE(Font::opens(whole)) << file;
    EXPECT_FALSE(Font::opens(whole.substr(0, whole.size() / 2))) << file;
    EXPECT_FALSE(Font::opens(whole.substr(0, whole.size() - 4))) << file;
  }
  EXPECT_THROW(Font::from_file(kBuildFonts + "/NoSuch.ttf", 20), FontError);
  EXPECT_THROW(Font::from_file(kBuildFonts + "/Inter-Bold.ttf", 0), FontError);
}

TEST(Font, FractionalPositionsShiftTheInkWithoutSnapping) {
  FontPtr f = inter_bold(40);
  cv::Mat whole = f->coverage("I", 10, 10).mask;
  Coverage half = f->coverage("I", 10.5, 10);
  Coverage next = f->coverage("I", 11, 10);
  Coverage whole_at = f->coverage("I", 10, 10);
  EXPECT_EQ(next.x, whole_at.x + 1) << "a whole pixel moves the mask";
  EXPECT_EQ(cv::norm(next.mask, whole, cv::NORM_L1), 0.0);
  EXPECT_TRUE(half.mask.size() != whole.size() || cv::norm(half.mask, whole, cv::NORM_L1) > 0)
      << "half a pixel renders different coverage";
}

// The colour emoji font is read at its one size (109 px, glyph images 136 x 128) and scaled to the size
// asked for: the image, the advance and the ink grow with the size, and the glyphs keep their colours in
// red, green, blue order.
TEST(Font, ColourEmojiAreScaledToTheSizeAndKeepTheirColours) {
  struct Glyph {
    const char* text;
    cv::Vec3b colour;  // of the square's middle
  };
  const Glyph squares[] = {{"\U0001F7E5", {244, 67, 54}}, {"\U0001F7E6", {25, 118, 210}}, {"\U0001F7E9", {124, 179, 66}}};
  for (int size : {24, 64, 109, 160}) {
    SCOPED_TRACE(size);
    FontPtr emoji = Font::from_file(kBuildFonts + "/NotoColorEmoji.ttf", size);
    EXPECT_TRUE(emoji->has_colour_glyphs());
    const double scale = size / 109.0;
    EXPECT_NEAR(emoji->text_box("\U0001F7E5").right, 136 * scale, 1) << "the advance";
    EXPECT_NEAR(emoji->ascent(), 101 * scale, 1);
    for (const Glyph& g : squares) {
      const Coverage c = emoji->coverage(g.text, 0, 0);
      ASSERT_FALSE(c.colour.empty()) << g.text;
      EXPECT_NEAR(c.colour.cols, 136 * scale, 1);
      EXPECT_NEAR(c.colour.rows, 128 * scale, 1);
      const cv::Rect ink = cv::boundingRect(c.ink() > 128);
      EXPECT_NEAR(ink.height, 120 * scale, 1.5) << "the square's ink";
      const cv::Vec4b mid = c.colour.at<cv::Vec4b>(c.colour.rows / 2, c.colour.cols / 2);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(mid[k], g.colour[k], 2) << g.text << " channel " << k;
      EXPECT_EQ(mid[3], 255);
      EXPECT_EQ(cv::countNonZero(c.mask), 0) << "nothing of it takes the text's colour";
    }
  }
  FontPtr emoji = Font::from_file(kBuildFonts + "/NotoColorEmoji.ttf", 64);
  cv::Mat canvas(100, 100, CV_8UC4, cv::Scalar::all(0));
  emoji->draw(canvas, 10, 10, "\U0001F7E6", {255, 255, 255, 128});
  EXPECT_EQ(canvas.at<cv::Vec4b>(50, 50), cv::Vec4b(25, 118, 210, 128)) << "its own colour at the text's alpha";
  emoji->draw_ink(canvas, 10, 10, "\U0001F7E6", {0, 0, 0, 255});
  EXPECT_EQ(canvas.at<cv::Vec4b>(50, 50), cv::Vec4b(0, 0, 0, 255)) << "its silhouette in a colour";
}

// A text font lacking an emoji leaves the room of its missing-glyph box blank: no ink for the emoji of any
// kind, while a missing character that is no emoji still shows the box.
TEST(Font, AFontWithoutEmojiNeverDrawsItsBoxForOne) {
  const FontPtr fonts[] = {inter_bold(64), Font::from_file(kBuildFonts + "/BebasNeue-Regular.ttf", 64), Font::builtin()};
  const char* emoji[] = {"\U0001F389",                                // party popper
                         "\U0001F1EB\U0001F1F7",                      // a flag
                         "\U0001F44D\U0001F3FD",                      // a thumb with a skin tone
                         "\U0001F468\u200D\U0001F469\u200D\U0001F467",  // a family
                         "\U0001F9E1\uFE0F"};                        // a heart with the emoji selector
  for (const FontPtr& f : fonts) {
    for (const char* e : emoji) {
      EXPECT_EQ(cv::countNonZero(f->glyph_mask(e)), 0) << f->path() << " " << e;
      cv::Mat canvas(120, 200, CV_8UC4, cv::Scalar::all(0));
      f->draw(canvas, 5, 5, std::string("A") + e, {255, 255, 255, 255});
      EXPECT_EQ(test::ink(canvas), test::ink([&] {
                  cv::Mat only_a(120, 200, CV_8UC4, cv::Scalar::all(0));
                  f->draw(only_a, 5, 5, "A", {255, 255, 255, 255});
                  return only_a;
                }()))
          << f->path() << " " << e;
    }
    EXPECT_GT(cv::countNonZero(f->glyph_mask("\uFFFF")), 0) << f->path() << ": the box itself still shows";
  }
}

// A tab is white space in every face, shaped or not: laid out as the font's space, never as its box.
TEST(Font, ATabIsTheFontsSpace) {
  const FontPtr fonts[] = {inter_bold(48), Font::from_file(kBuildFonts + "/BebasNeue-Regular.ttf", 48), Font::builtin()};
  for (const FontPtr& f : fonts) {
    SCOPED_TRACE(f->is_builtin() ? "built-in" : f->path());
    EXPECT_EQ(f->text_box("A\tB\tC"), f->text_box("A B C"));
    EXPECT_EQ(cv::norm(f->glyph_mask("A\tB\tC"), f->glyph_mask("A B C"), cv::NORM_INF), 0.0);
    EXPECT_EQ(f->text_box("\t"), f->text_box(" "));
    const TextLayout tabbed = f->layout("A\tB");
    ASSERT_EQ(tabbed.glyphs.size(), 3u);
    EXPECT_EQ(tabbed.glyphs[1].cluster, 1u) << "the tab's glyph keeps its place in the text";
  }
}

TEST(MaskPaste, MixesEveryChannelByTheMaskAndClips) {
  cv::Mat target(2, 3, CV_8UC4, cv::Scalar(10, 20, 30, 0));
  cv::Mat mask = (cv::Mat_<uint8_t>(2, 2) << 0, 255, 128, 64);
  paste_colour_through_mask(target, {250, 120, 30, 255}, mask, 2, 0);  // the right column falls outside
  struct Case {
    int x, y;
    cv::Vec4b want;
  };
  const Case cases[] = {
      {2, 0, {10, 20, 30, 0}},     // m = 0 keeps the target
      {2, 1, {130, 70, 30, 128}},  // m = 128 mixes in proportion, alpha included
      {0, 0, {10, 20, 30, 0}},     // outside the placement
  };
  for (const Case& c : cases) EXPECT_EQ(target.at<cv::Vec4b>(c.y, c.x), c.want) << c.x << "," << c.y;
  cv::Mat source(2, 2, CV_8UC4, cv::Scalar(1, 2, 3, 4));
  cv::Mat rgba_mask(2, 2, CV_8UC4, cv::Scalar(0, 0, 0, 255));
  paste_through_mask(target, source, rgba_mask, -1, -1);
  EXPECT_EQ(target.at<cv::Vec4b>(0, 0), cv::Vec4b(1, 2, 3, 4)) << "an RGBA mask gives its alpha";
  EXPECT_THROW(paste_through_mask(target, source, cv::Mat(3, 3, CV_8UC1), 0, 0), std::invalid_argument);

  // Colour glyphs: their own red, green and blue at the alpha given, through their coverage.
  cv::Mat canvas(1, 2, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  cv::Mat glyphs = (cv::Mat_<cv::Vec4b>(1, 2) << cv::Vec4b(200, 100, 50, 255), cv::Vec4b(200, 100, 50, 128));
  paste_colour_glyphs(canvas, glyphs, 200, 0, 0);
  EXPECT_EQ(canvas.at<cv::Vec4b>(0, 0), cv::Vec4b(200, 100, 50, 200));
  EXPECT_EQ(canvas.at<cv::Vec4b>(0, 1), cv::Vec4b(100, 50, 25, 100));
}

}  // namespace
}  // namespace kovtan::motion_graphics
