#include <atomic>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "compositing/layer_drawing.h"
#include "compositing/spaced_text.h"
#include "text/font_styles.h"
#include "text/text_fixtures.h"
#include "text/text_runs.h"
#include "support/word_ink.h"

namespace kovtan::compositing {
namespace {

using motion_graphics::test::ink;
using testing::spread;
using testing::word_bottoms;
using testing::word_spans;

constexpr int kBase = 1920;  // base size 137, pad 22

cv::Mat render(const Json& layer, double scale = 1.0, TextAnimationState st = {}, double t = 0.0, double d = 5.0) {
  (void)motion_graphics::test::kFontsDirSet;
  return builtin_layer_drawer().render_text_layer(layer, scale, kBase, st, t, d);
}

cv::Size plain_canvas(const std::string& text, int size, double spacing = 0.0, const std::string& style = "bold") {
  const auto font = motion_graphics::_get_font(style, size);
  const auto bb = motion_graphics::_runs_textbbox(text, font);
  const int pad = std::max(8, size / 6);
  return {_measure_spaced_width(text, font, spacing) + 2 * pad, bb.bottom - bb.top + 2 * pad};
}

// forEach runs its body on several threads at once, hence the atomic count.
int count_pixels(const cv::Mat& img, const cv::Vec4b& px) {
  std::atomic<int> n{0};
  img.forEach<cv::Vec4b>([&](const cv::Vec4b& p, const int*) {
    if (p == px) n.fetch_add(1, std::memory_order_relaxed);
  });
  return n;
}

bool corners_clear(const cv::Mat& img) {
  const cv::Vec4b clear(0, 0, 0, 0);
  return img.at<cv::Vec4b>(0, 0) == clear && img.at<cv::Vec4b>(0, img.cols - 1) == clear &&
         img.at<cv::Vec4b>(img.rows - 1, 0) == clear && img.at<cv::Vec4b>(img.rows - 1, img.cols - 1) == clear;
}

TEST(TextLayer, PlainCanvasSizes) {
  (void)motion_graphics::test::kFontsDirSet;
  TextAnimationState faded;
  faded.opacity_mult = -0.2;
  TextAnimationState typed;
  typed.typewriter_progress = 0.5;
  TextAnimationState typed_zero;
  typed_zero.typewriter_progress = 0.0;
  struct Case {
    const char* name;
    Json layer;
    double scale;
    TextAnimationState state;
    cv::Size size;
  };
  const Case cases[] = {
      {"empty content", {{"content", ""}}, 1.0, {}, {44, 44}},
      {"no content key", Json::object(), 1.0, {}, {44, 44}},
      {"HELLO at the base size", {{"content", "HELLO"}}, 1.0, {}, plain_canvas("HELLO", 137)},
      {"scale 0.5", {{"content", "HELLO"}}, 0.5, {}, plain_canvas("HELLO", 68)},
      {"font_size_px 0 is the base size", {{"content", "HELLO"}, {"font_size_px", 0}}, 1.0, {},
       plain_canvas("HELLO", 137)},
      {"scale floor", {{"content", "HELLO"}}, 0.001, {}, plain_canvas("HELLO", 4)},
      {"opacity -0.2 keeps the size", {{"content", "HELLO"}}, 1.0, faded, plain_canvas("HELLO", 137)},
      {"typewriter 0.5 shows HE", {{"content", "HELLO"}}, 1.0, typed, plain_canvas("HE", 137)},
      {"typewriter 0 shows H", {{"content", "HELLO"}}, 1.0, typed_zero, plain_canvas("H", 137)},
      {"letter spacing at the scale", {{"content", "HELLO"}, {"letter_spacing_px", 20}}, 0.5, {},
       plain_canvas("HELLO", 68, 10.0)},
      {"negative letter spacing is none", {{"content", "HELLO"}, {"letter_spacing_px", -3}}, 1.0, {},
       plain_canvas("HELLO", 137)},
      {"a capitals style upper-cases before typing", {{"content", "hello"}, {"font_style", "bebas"}}, 1.0, typed,
       plain_canvas("HE", 137, 0.0, "bebas")},
      // Longer than one measuring piece, and still within the drawable width: drawn whole as before.
      {"a long line that fits", {{"content", std::string(3000, 'i')}, {"font_size_px", 8}}, 1.0, {},
       plain_canvas(std::string(3000, 'i'), 8)},
      {"a long spaced line that fits", {{"content", std::string(1000, 'e')}, {"font_size_px", 6},
                                        {"letter_spacing_px", 8}}, 1.0, {},
       plain_canvas(std::string(1000, 'e'), 6, 8.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat img = render(c.layer, c.scale, c.state);
    EXPECT_EQ(img.type(), CV_8UC4);
    EXPECT_EQ(img.size(), c.size);
    EXPECT_TRUE(corners_clear(img));
  }
  EXPECT_EQ(ink(render({{"content", ""}})), 0.0);
  cv::Mat alpha;
  cv::extractChannel(render({{"content", "HELLO"}}, 1.0, faded), alpha, 3);
  EXPECT_EQ(cv::countNonZero(alpha), 0) << "every alpha 0";
}

// Lines that cannot fit 16384 pixels are refused, by their length alone or by their pieces' widths, with the
// message a canvas past the limit gets.
TEST(TextLayer, LinesPastTheDrawableWidthAreRefused) {
  (void)motion_graphics::test::kFontsDirSet;
  struct Case {
    const char* name;
    Json layer;
    const char* message;
  };
  const Case cases[] = {
      {"length alone", {{"content", std::string(5000, 'a')}, {"font_size_px", 64}},
       "A text layer's content is too large to draw"},
      {"letter spacing alone", {{"content", std::string(400, '.')}, {"font_size_px", 4}, {"letter_spacing_px", 50}},
       "A text layer's content is too large to draw"},
      {"measured piece by piece", {{"content", std::string(40000, 'W')}, {"font_size_px", 4}},
       "A text layer's content is too large to draw"},
      {"just past the width when shaped whole", {{"content", std::string(700, 'W')}, {"font_size_px", 32}},
       "A text layer's content is too large to draw"},
      {"one word", {{"words", Json::array({{{"text", std::string(5000, 'a')}}})}, {"font_size_px", 64}},
       "A text layer's words is too large to draw"},
      {"too many words for the lines", {{"words", Json(std::vector<Json>(100000, {{"text", "abcdefghij"}}))}},
       "A text layer's words is too large to draw"},
      {"too many short words for the lines", {{"words", Json(std::vector<Json>(100000, {{"text", "a"}}))}},
       "A text layer's words is too large to draw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      render(c.layer);
      ADD_FAILURE() << "drawn";
    } catch (const RenderError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// White fill, black outline at the glyph edge: scanning the middle row from the left, the first ink is
// black outline and white fill follows.
TEST(TextLayer, PlainTextIsWhiteInsideABlackOutline) {
  const cv::Mat img = render({{"content", "HELLO"}});
  EXPECT_GT(count_pixels(img, {255, 255, 255, 255}), 500);
  EXPECT_GT(count_pixels(img, {0, 0, 0, 255}), 100);
  const int row = img.rows / 2;
  int first = -1;
  for (int x = 0; x < img.cols && first < 0; ++x) {
    if (img.at<cv::Vec4b>(row, x)[3] > 0) first = x;
  }
  ASSERT_GE(first, 22);
  EXPECT_EQ(img.at<cv::Vec4b>(row, first + 1), cv::Vec4b(0, 0, 0, 255));
  bool white_after = false;
  for (int x = first; x < first + 30; ++x) white_after |= img.at<cv::Vec4b>(row, x) == cv::Vec4b(255, 255, 255, 255);
  EXPECT_TRUE(white_after);
}

TEST(TextLayer, ATamilWordHasInk) {
  const cv::Mat img = render({{"content", "\u0BA4\u0BAE\u0BBF\u0BB4\u0BCD"}});
  EXPECT_GT(img.cols, 100);
  EXPECT_GT(count_pixels(img, {255, 255, 255, 255}), 200);
}

// Karaoke at half way in #FFD400 over a white word: yellow only on the left half, white only on the right,
// with the sweep on the word's own pixel rows even while the word slides by a fraction of a pixel.
TEST(TextLayer, KaraokeSweepCoversTheLeftHalfOnTheWordsRows) {
  const Json layer = {{"words", Json::array({{{"text", "WIDE"}}})},
                      {"word_animation", "karaoke_fill"},
                      {"word_animation_exit", "slide_up"},
                      {"word_animation_duration_s", 1.0}};
  // From 1.31 s down the exit has moved the word up by 6.2 to 7.1 px: fractions either side of a half.
  for (double duration : {30.0, 1.31, 1.306, 1.302, 1.298}) {
    SCOPED_TRACE(duration);
    const cv::Mat img = render(layer, 1.0, {}, 0.5, duration);
    const auto font = motion_graphics::_get_font("bold", 137);
    const int w = _measure_spaced_width("WIDE", font, 0.0);
    const int split = 22 - motion_graphics::_runs_textbbox("WIDE", font).left + w / 2;
    int yellow = 0;
    int white = 0;
    int yellow_rows[2] = {img.rows, -1};
    int white_rows[2] = {img.rows, -1};
    for (int y = 0; y < img.rows; ++y) {
      for (int x = 0; x < img.cols; ++x) {
        const cv::Vec4b p = img.at<cv::Vec4b>(y, x);
        if (p == cv::Vec4b(255, 212, 0, 255)) {
          ++yellow;
          yellow_rows[0] = std::min(yellow_rows[0], y);
          yellow_rows[1] = std::max(yellow_rows[1], y);
          EXPECT_LT(x, split + 1) << "yellow at " << x << "," << y;
        }
        if (p == cv::Vec4b(255, 255, 255, 255)) {
          ++white;
          white_rows[0] = std::min(white_rows[0], y);
          white_rows[1] = std::max(white_rows[1], y);
          EXPECT_GE(x, split - 1) << "white at " << x << "," << y;
        }
      }
    }
    EXPECT_GT(yellow, 300);
    EXPECT_GT(white, 300);
    // The capitals share their cap height and baseline: the highlight's fill rows are the word's.
    EXPECT_EQ(yellow_rows[0], white_rows[0]);
    EXPECT_EQ(yellow_rows[1], white_rows[1]);
  }
}

// The highlight colour falls from the word to the layer to #FFD400, each empty one passing on.
TEST(TextLayer, KaraokeHighlightColourFallsBack) {
  struct Case {
    const char* name;
    Json word_colour;
    Json layer_colour;
    cv::Vec4b expected;
  };
  const Case cases[] = {
      {"the word's own", "#FF0000", "#00FF00", {255, 0, 0, 255}},
      {"empty word colour takes the layer's", "", "#00FF00", {0, 255, 0, 255}},
      {"neither gives the default", "", nullptr, {255, 212, 0, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json layer = {{"words", Json::array({{{"text", "HI"}, {"highlight_color", c.word_colour}}})},
                        {"word_animation", "karaoke_fill"},
                        {"word_animation_highlight_color", c.layer_colour}};
    EXPECT_GT(count_pixels(render(layer, 1.0, {}, 10.0, 30.0), c.expected), 200);
  }
}

// An empty word still takes its slot: the spaces on both sides of it are counted and drawn.
TEST(TextLayer, AnEmptyWordKeepsItsSlot) {
  const auto font = motion_graphics::_get_font("bold", 137);
  const int space = font->text_box(" ").right;
  const cv::Mat two = render({{"words", Json::array({{{"text", "A"}}, {{"text", "B"}}})}});
  const cv::Mat three = render({{"words", Json::array({{{"text", "A"}}, {{"text", ""}}, {{"text", "B"}}})}});
  EXPECT_EQ(three.cols - two.cols, space);
  EXPECT_EQ(three.rows, two.rows);
}

// A dual line whose first word has 120 px of spacing and whose last has none is sized for what is drawn:
// nothing is cut at the canvas edges.
TEST(TextLayer, DualLineFitsItsCanvas) {
  const Json layer = {{"style_mode", "dual"},
                      {"word_spacing_px", 120},
                      {"words", Json::array({{{"text", "FIRST"}}, {{"text", "LAST"}, {"is_secondary", true}}})}};
  const cv::Mat img = render(layer);
  cv::Mat alpha;
  cv::extractChannel(img, alpha, 3);
  EXPECT_GT(cv::countNonZero(alpha), 1000);
  EXPECT_EQ(cv::countNonZero(alpha.col(0)), 0);
  EXPECT_EQ(cv::countNonZero(alpha.col(alpha.cols - 1)), 0);
  const auto font = motion_graphics::_get_font("bold", 137);
  EXPECT_EQ(img.cols, _measure_spaced_width("FIRST", font, 0) + font->text_box(" ").right + 120 +
                          _measure_spaced_width("LAST", font, 0) + 44);
}

cv::Mat opaque_ink(const cv::Mat& rgba, int above = 128) {
  cv::Mat alpha;
  cv::extractChannel(rgba, alpha, 3);
  return alpha > above;
}

Json word_list(const std::vector<std::string>& texts, Json extra = Json::object()) {
  Json words = Json::array();
  for (const auto& t : texts) words.push_back({{"text", t}});
  Json layer = {{"words", words}};
  for (auto& [k, v] : extra.items()) layer[k] = v;
  return layer;
}

// Words of a line sit on one baseline whatever their sizes; every word here has a round letter, so each
// word's lowest ink row is the baseline plus the outline and the letter's overshoot (which grows a little
// with the size).
TEST(TextLayer, WordsOfOneLineShareTheirBaseline) {
  struct Case {
    const char* name;
    Json layer;
    int words;
    int tolerance_px;
  };
  Json mixed = word_list({"bat", "cat", "sea"});
  mixed["words"][1]["font_size_px"] = 40;
  mixed["words"][2]["font_size_px"] = 90;
  const Case cases[] = {
      {"one style", word_list({"The", "cat", "on", "a", "mat"}), 5, 1},
      {"three sizes", mixed, 3, 2},
      {"at 640 wide", word_list({"The", "cat", "on", "a", "mat"}, {{"font_size_px", 45}}), 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat img = render(c.layer);
    const std::vector<int> bottoms = word_bottoms(opaque_ink(img), c.words);
    ASSERT_EQ(bottoms.size(), static_cast<std::size_t>(c.words));
    EXPECT_LE(spread(bottoms), c.tolerance_px) << ::testing::PrintToString(bottoms);
    EXPECT_TRUE(corners_clear(img));
  }
  // The tallest word's ink starts at the pad, as a plain line's does: a one-style line is as high as the
  // same words drawn as one string.
  const cv::Mat words = render(word_list({"The", "cat", "on", "a", "mat"}));
  EXPECT_EQ(words.rows, plain_canvas("The cat on a mat", 137).height);
}

// Every animated state of a word fits its canvas: the canvas keeps one size over the layer's life, no ink
// touches its edges, and the text at rest keeps its centre on the canvas's centre (the layer's anchor).
TEST(TextLayer, AnimatedWordsStayWholeOnTheirCanvas) {
  struct Case {
    const char* name;
    Json keys;
    bool rests;  // every word at rest half way
  };
  const Case cases[] = {
      {"slide_up exit", {{"word_animation_exit", "slide_up"}}, true},
      {"slide_up entry", {{"word_animation", "slide_up"}}, true},
      {"bounce grows past its box", {{"word_animation", "bounce"}, {"word_animation_exit", "pop"}}, true},
      {"rise in and out", {{"word_animation", "rise"}, {"word_animation_exit", "rise"}}, true},
      {"wave", {{"word_animation", "wave"}}, false},
      {"pop", {{"word_animation", "pop"}, {"word_animation_exit", "pop"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json layer = word_list({"Up", "and", "away"}, c.keys);
    layer["word_animation_duration_s"] = 0.5;
    cv::Size size;
    int rest_centre = -1;
    for (int frame = 0; frame <= 50; ++frame) {
      const double t = frame / 25.0;
      const cv::Mat img = render(layer, 1.0, {}, t, 2.0);
      if (frame == 0) size = img.size();
      ASSERT_EQ(img.size(), size) << "at " << t;
      cv::Mat alpha;
      cv::extractChannel(img, alpha, 3);
      ASSERT_EQ(cv::countNonZero(alpha.row(0)) + cv::countNonZero(alpha.row(alpha.rows - 1)) +
                    cv::countNonZero(alpha.col(0)) + cv::countNonZero(alpha.col(alpha.cols - 1)),
                0)
          << "ink at the canvas edge at " << t;
      if (frame == 25) {  // every word at rest
        const cv::Rect box = cv::boundingRect(alpha);
        rest_centre = box.y + box.height / 2;
      }
    }
    if (c.rests) {
      EXPECT_NEAR(rest_centre, size.height / 2, 2);
    }
  }
  // A layer without word animations keeps the canvas of its lines and pad.
  const cv::Mat still = render(word_list({"Up", "and", "away"}));
  EXPECT_EQ(still.rows, plain_canvas("Up and away", 137).height);
}

// Scaled by a bounce past its size, a word keeps its baseline: it grows upward from the line.
TEST(TextLayer, AGrowingWordKeepsItsBaseline) {
  const Json layer = word_list({"wide", "and", "bounce"}, {{"word_animation", "bounce"}, {"word_animation_stagger_s", 1.0}});
  // At 2.047 s word 2 is at the top of its overshoot (progress 0.134, a quarter opaque), words 0 and 1 at rest.
  const cv::Mat img = render(layer, 1.0, {}, 2.047, 10.0);
  const std::vector<int> bottoms = word_bottoms(opaque_ink(img, 0), 3);
  ASSERT_EQ(bottoms.size(), 3u);
  EXPECT_LE(std::abs(bottoms[0] - bottoms[1]), 1);
  EXPECT_LE(std::abs(bottoms[2] - bottoms[1]), 2) << "grown from the baseline";
  const auto spans = word_spans(opaque_ink(img, 0), 3);
  const auto rest = word_spans(opaque_ink(render(layer, 1.0, {}, 5.0, 10.0), 0), 3);
  EXPECT_GT(spans[2].second - spans[2].first, 1.2 * (rest[2].second - rest[2].first));
}

TEST(TextLayer, GlowTintsTheMarginAroundTheText) {
  const Json plain = {{"content", "HI"}, {"color", "#00FF00"}};
  Json glowing = plain;
  glowing["glow"] = true;
  const cv::Mat img = render(plain);
  const cv::Mat out = render(glowing);
  const int pad = (out.cols - img.cols) / 2;
  ASSERT_GT(pad, 0);
  EXPECT_EQ(out.rows - img.rows, 2 * pad);
  // Left of the ink on the middle row, where the plain image is transparent, the glow is green.
  const int row = img.rows / 2;
  int first = 0;
  while (first < img.cols && img.at<cv::Vec4b>(row, first)[3] == 0) ++first;
  ASSERT_GT(first, 6);
  const cv::Vec4b halo = out.at<cv::Vec4b>(pad + row, pad + first - 4);
  EXPECT_GT(halo[3], 0);
  EXPECT_GT(halo[1], halo[0]);
  EXPECT_GT(halo[1], halo[2]);
  EXPECT_EQ(render({{"content", "HI"}, {"glow", false}, {"glow_strength", 3}}).size(), img.size());
  EXPECT_EQ(render({{"content", "HI"}, {"glow", true}, {"glow_strength", -1}}).size(), img.size());
}

TEST(TextLayer, OversizedOrMistypedKeysFailNamingTheKey) {
  struct Case {
    const char* name;
    Json layer;
    double scale;
    const char* key;
  };
  const Case cases[] = {
      {"font size", {{"content", "A"}, {"font_size_px", 1e6}}, 1.0, "font_size_px"},
      {"font size past int", {{"content", "A"}, {"font_size_px", 1e300}}, 1.0, "font_size_px"},
      {"scale", {{"content", "A"}}, 1e9, "scale"},
      {"letter spacing", {{"content", "AB"}, {"letter_spacing_px", 1e7}}, 1.0, "letter_spacing_px"},
      {"glow", {{"content", "A"}, {"glow", true}, {"glow_strength", 1e6}}, 1.0, "glow_strength"},
      {"word size", {{"words", Json::array({{{"text", "A"}, {"font_size_px", 1e8}}})}}, 1.0, "font_size_px"},
      {"word spacing", {{"words", Json::array({{{"text", "A"}}})}, {"word_spacing_px", 1e9}}, 1.0, "word_spacing_px"},
      {"long content", {{"content", std::string(400, 'W')}}, 1.0, "content"},
      {"words not a list", {{"words", "one two"}}, 1.0, "words"},
      {"font size not a number", {{"content", "A"}, {"font_size_px", "big"}}, 1.0, "font_size_px"},
      {"content not a text", {{"content", 12}}, 1.0, "content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      render(c.layer, c.scale);
      ADD_FAILURE() << "no error";
    } catch (const RenderError& e) {
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(render({{"content", "A"}, {"color", "#GGGGGG"}}), std::invalid_argument);
}

}  // namespace
}  // namespace kovtan::compositing
