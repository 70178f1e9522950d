#include "compositing/text_wrap.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/font_styles.h"
#include "text/text_fixtures.h"
#include "text/text_runs.h"

namespace kovtan::compositing {
namespace {

using motion_graphics::_get_font;

constexpr int kSize = 40;

int width_of(const std::string& text, const std::string& style = "bold", int size = kSize) {
  (void)motion_graphics::test::kFontsDirSet;
  return motion_graphics::_runs_textbbox(text, _get_font(style, size)).right;
}

int space_width() { return _get_font("bold", kSize)->text_box(" ").right; }

Json words_of(std::initializer_list<const char*> texts) {
  Json words = Json::array();
  for (const char* t : texts) words.push_back({{"text", t}});
  return words;
}

std::vector<std::size_t> counts(const std::vector<std::vector<const Json*>>& lines) {
  std::vector<std::size_t> n;
  for (const auto& l : lines) n.push_back(l.size());
  return n;
}

TEST(TextWrap, GreedyLinesAtTheirEdges) {
  const int a = width_of("Alpha");
  const int b = width_of("beta");
  const int s = space_width();
  ASSERT_GT(a, 20);
  ASSERT_GT(s, 0);
  struct Case {
    const char* name;
    Json layer;
    int max_width;
    std::vector<std::size_t> lines;
  };
  const Case cases[] = {
      {"exact fit stays", Json::object(), a + s + b, {2}},
      {"one pixel more wraps", Json::object(), a + s + b - 1, {1, 1}},
      {"spacing 2.5 adds 2", {{"word_spacing_px", 2.5}}, a + s + 2 + b, {2}},
      {"spacing 2.5 needs the 2", {{"word_spacing_px", 2.5}}, a + s + 1 + b, {1, 1}},
      {"spacing 3.5 adds 4", {{"word_spacing_px", 3.5}}, a + s + 4 + b, {2}},
      {"spacing 3.5 needs the 4", {{"word_spacing_px", 3.5}}, a + s + 3 + b, {1, 1}},
      {"a word wider than the width still goes first", Json::object(), a / 2, {1, 1}},
      {"width 0 gives one word per line", Json::object(), 0, {1, 1}},
  };
  const Json words = words_of({"Alpha", "beta"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(counts(_wrap_words_into_lines(words, c.layer, kSize, c.max_width)), c.lines);
  }
}

// In dual mode the gap after a word is its own style's spacing: secondary then primary has the 6 px.
TEST(TextWrap, DualSpacingFollowsTheWordBeforeTheGap) {
  const int a = width_of("one");
  const int b = width_of("two");
  const int s = space_width();
  const Json layer = {{"style_mode", "dual"}, {"secondary_word_spacing_px", 6}};
  const Json sec_then_prim = Json::array({{{"text", "one"}, {"is_secondary", true}}, {{"text", "two"}}});
  const Json prim_then_sec = Json::array({{{"text", "one"}}, {{"text", "two"}, {"is_secondary", true}}});
  EXPECT_EQ(counts(_wrap_words_into_lines(sec_then_prim, layer, kSize, a + s + 6 + b)), (std::vector<std::size_t>{2}));
  EXPECT_EQ(counts(_wrap_words_into_lines(sec_then_prim, layer, kSize, a + s + 5 + b)),
            (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(counts(_wrap_words_into_lines(prim_then_sec, layer, kSize, a + s + b)), (std::vector<std::size_t>{2}));
}

TEST(TextWrap, CapitalsAndSizesAreMeasuredAsDrawn) {
  const int s = space_width();
  // "bebas" draws in capitals: its word is measured upper-cased.
  const int caps = width_of("WIDE", "bebas");
  const Json caps_words = Json::array({{{"text", "wide"}, {"font_style", "bebas"}}, {{"text", "wide"}, {"font_style", "bebas"}}});
  EXPECT_EQ(counts(_wrap_words_into_lines(caps_words, Json::object(), kSize, 2 * caps + s)),
            (std::vector<std::size_t>{2}));
  EXPECT_EQ(counts(_wrap_words_into_lines(caps_words, Json::object(), kSize, 2 * caps + s - 1)),
            (std::vector<std::size_t>{1, 1}));
  // A word size of 0 with no layer size is measured at the base size.
  const int w = width_of("zero");
  const Json zero = Json::array({{{"text", "zero"}, {"font_size_px", 0}}, {{"text", "zero"}}});
  EXPECT_EQ(counts(_wrap_words_into_lines(zero, Json::object(), kSize, 2 * w + s)), (std::vector<std::size_t>{2}));
}

// Layers that differ only in their font_size_px measure their words at different sizes and must not share
// a remembered wrap.
TEST(TextWrap, LayerFontSizeIsPartOfTheMemo) {
  const Json words = words_of({"size", "matters"});
  const int fit = width_of("size", "bold", 20) + _get_font("bold", kSize)->text_box(" ").right +
                  width_of("matters", "bold", 20);
  EXPECT_EQ(counts(_wrap_words_into_lines(words, {{"font_size_px", 20}}, kSize, fit)), (std::vector<std::size_t>{2}));
  EXPECT_EQ(counts(_wrap_words_into_lines(words, {{"font_size_px", 200}}, kSize, fit)),
            (std::vector<std::size_t>{1, 1}));
}

TEST(TextWrap, MemoRegroupsTheCurrentRecordsAndEvictsWhole) {
  const std::size_t before = line_wrap_cache_size();
  const auto empty = _wrap_words_into_lines(Json::array(), Json::object(), kSize, 300);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0].empty());
  EXPECT_EQ(line_wrap_cache_size(), before + 1);

  const int fit = width_of("red") + space_width() + width_of("green");
  Json first = Json::array({{{"text", "red"}}, {{"text", "green"}}, {{"text", "blue"}}});
  const auto lines = _wrap_words_into_lines(first, Json::object(), kSize, fit);
  ASSERT_EQ(counts(lines), (std::vector<std::size_t>{2, 1}));
  const std::size_t stored = line_wrap_cache_size();
  // New records that agree on every key field (colours are not in the key) reuse the outcome.
  Json second = first;
  for (Json& w : second) w["color"] = "#FF0000";
  const auto again = _wrap_words_into_lines(second, {{"letter_spacing_px", 9}, {"color", "#00FF00"}}, kSize, fit);
  EXPECT_EQ(line_wrap_cache_size(), stored);
  ASSERT_EQ(counts(again), (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(again[0][0], &second[0]);
  EXPECT_EQ(again[1][0], &second[2]);

  const Json one = words_of({"x"});
  for (int width = 1000; line_wrap_cache_size() < LINE_WRAP_CACHE_MAX; ++width) {
    _wrap_words_into_lines(one, Json::object(), kSize, width);
  }
  _wrap_words_into_lines(one, Json::object(), kSize, 5);
  EXPECT_EQ(line_wrap_cache_size(), 1u);
}

}  // namespace
}  // namespace kovtan::compositing
