// Script fallback on real fonts: which characters a font draws, how text splits into runs, the boxes of
// mixed-script strings, and the bounded glyph-answer cache.
#include "text/text_runs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "text/font_styles.h"
#include "text/utf8.h"
#include "text_fixtures.h"

namespace kovtan::motion_graphics {
namespace {

const std::string kTamilA = "\u0B85";       // அ
const std::string kDevanagariKa = "\u0915";  // क
const std::string kBengaliA = "\u0985";

FontPtr bebas(int size) { return _get_font("bebas", size); }  // a Latin-only face

TEST(TextRuns, CharacterScripts) {
  const std::pair<char32_t, std::optional<std::string>> cases[] = {
      {0x0B80, "tamil"},      {0x0BFF, "tamil"},      {0x0900, "devanagari"}, {0x097F, "devanagari"},
      {0x08FF, std::nullopt}, {0x0980, std::nullopt}, {0x0C00, std::nullopt}, {U'a', std::nullopt},
      {0x1F389, "emoji"},     {0x1F1EB, "emoji"},     {0x1F3FD, "emoji"},     {0x2764, "emoji"},
      {U'1', std::nullopt},   {0x00A9, "emoji"},      {0x200D, std::nullopt}, {0xFE0F, std::nullopt}};
  for (const auto& [ch, script] : cases) EXPECT_EQ(_char_script(ch), script) << std::hex << static_cast<uint32_t>(ch);
}

TEST(TextRuns, GlyphPresenceIsDecidedByRendering) {
  ASSERT_TRUE(test::kFontsDirSet);
  FontPtr latin = bebas(40);
  size_t before = has_glyph_cache_size();
  for (char32_t ws : {U' ', U'\t', U'\u00A0', U'\n'}) EXPECT_TRUE(_font_has_glyph(latin, ws));
  EXPECT_EQ(has_glyph_cache_size(), before) << "whitespace is never cached";
  EXPECT_TRUE(_font_has_glyph(latin, U'A'));
  EXPECT_FALSE(_font_has_glyph(latin, 0x0B85)) << "Tamil is not in a Latin display face";
  EXPECT_FALSE(_font_has_glyph(latin, 0x200B)) << "a character that renders without ink";
  EXPECT_TRUE(_font_has_glyph(_get_font("tamil", 40), 0x0B85));
  ASSERT_TRUE(_notdef_mask(latin).has_value());
}

TEST(TextRuns, MissingScriptsFallBackAndRunsMergeByIdentity) {
  FontPtr latin = bebas(40);
  FontPtr tamil = _get_font("tamil", 40);
  FontPtr deva = _get_font("devanagari", 40);
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, FontPtr>> runs;
  };
  const Case cases[] = {
      {"", {{"", latin}}},
      {"abc", {{"abc", latin}}},
      {"ab" + kTamilA + kTamilA + "cd", {{"ab", latin}, {kTamilA + kTamilA, tamil}, {"cd", latin}}},
      {kTamilA + " " + kTamilA, {{kTamilA, tamil}, {" ", latin}, {kTamilA, tamil}}},
      {"x" + kDevanagariKa, {{"x", latin}, {kDevanagariKa, deva}}},
      {"x" + kBengaliA + "y", {{"x" + kBengaliA + "y", latin}}},
  };
  for (const Case& c : cases) {
    std::vector<TextRun> runs = _split_text_runs(c.text, latin, 40);
    ASSERT_EQ(runs.size(), c.runs.size()) << c.text;
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].text, c.runs[i].first) << c.text << " run " << i;
      EXPECT_EQ(runs[i].font, c.runs[i].second) << c.text << " run " << i;
    }
  }
  FontPtr twin = Font::from_file(test::kBuildFonts + "/BebasNeue-Regular.ttf", 40);
  std::vector<TextRun> split = _split_text_runs("a" + kTamilA, twin, 40);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].font, twin);
}

// Emoji go to the colour emoji font at the base size, each sequence whole (skin tones, families, flags,
// keycaps), also where the text font has a text form that the emoji selector overrides; the text selector
// keeps the text form.
TEST(TextRuns, EmojiTakeTheColourFontWholeSequencesAndAll) {
  FontPtr inter = _get_font("bold", 40);
  FontPtr emoji = _get_emoji_font(40);
  ASSERT_TRUE(emoji);
  EXPECT_EQ(_get_emoji_font(40), emoji) << "one font for a size";
  const std::string heart = "\u2764";  // the text font has it
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::pair<std::string, FontPtr>> runs;
  };
  const Case cases[] = {
      {"after a word", "Hi \U0001F389", {{"Hi ", inter}, {"\U0001F389", emoji}}},
      {"a sequence of sequences", "\U0001F44D\U0001F3FD\U0001F468\u200D\U0001F469\u200D\U0001F467\U0001F1EB\U0001F1F71\uFE0F\u20E3!",
       {{"\U0001F44D\U0001F3FD\U0001F468\u200D\U0001F469\u200D\U0001F467\U0001F1EB\U0001F1F71\uFE0F\u20E3", emoji}, {"!", inter}}},
      {"asked for as an emoji", heart + "\uFE0F fans", {{heart + "\uFE0F", emoji}, {" fans", inter}}},
      {"asked for as text", heart + "\uFE0E", {{heart + "\uFE0E", inter}}},
      {"beside Tamil", "a" + kTamilA + "\U0001F389", {{"a", inter}, {kTamilA, _get_font("tamil", 40)}, {"\U0001F389", emoji}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TextRun> runs = _split_text_runs(c.text, inter, 40);
    ASSERT_EQ(runs.size(), c.runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].text, c.runs[i].first) << "run " << i;
      EXPECT_EQ(runs[i].font, c.runs[i].second) << "run " << i;
    }
  }
  // The emoji run is laid out after the text, one emoji advance wide.
  const auto [placed, box] = _layout_text_runs("Hi \U0001F389", inter);
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(placed[1].x, inter->text_box("Hi ").right);
  EXPECT_EQ(box.right, placed[1].x + emoji->text_box("\U0001F389").right);
}

TEST(TextRuns, MixedBoxesSpanEveryRun) {
  FontPtr latin = bebas(40);
  EXPECT_EQ(_runs_textbbox("", latin), TextBox{});
  auto [single, single_box] = _layout_text_runs("", latin);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].x, 0);
  EXPECT_EQ(single_box, latin->text_box(""));

  std::string text = "AB" + kDevanagariKa;
  auto [placed, box] = _layout_text_runs(text, latin);
  ASSERT_EQ(placed.size(), 2u);
  TextBox latin_box = latin->text_box("AB");
  TextBox deva_box = _get_font("devanagari", 40)->text_box(kDevanagariKa);
  EXPECT_EQ(placed[1].x, latin_box.right) << "a run starts at the previous run's right edge";
  // On the Latin font's baseline: the Devanagari run's ascender line lies lower by the difference of ascents.
  const int drop = latin->ascent() - _get_font("devanagari", 40)->ascent();
  EXPECT_EQ(placed[0].y, 0);
  EXPECT_EQ(placed[1].y, drop);
  EXPECT_EQ(box.top, std::min(latin_box.top, deva_box.top + drop));
  EXPECT_EQ(box.bottom, std::max(latin_box.bottom, deva_box.bottom + drop));
  EXPECT_EQ(box.right, latin_box.right + deva_box.right);
  EXPECT_EQ(_runs_textbbox(text, latin), box);
}

TEST(TextRuns, GlyphAnswersAreEmptiedWholeAtTheLimit) {
  FontPtr f = Font::builtin();
  char32_t ch = 0x4E00;
  while (has_glyph_cache_size() < kHasGlyphCacheLimit) _font_has_glyph(f, ch++);
  EXPECT_EQ(has_glyph_cache_size(), kHasGlyphCacheLimit);
  _font_has_glyph(f, ch - 1);
  EXPECT_EQ(has_glyph_cache_size(), kHasGlyphCacheLimit) << "a cached answer stores nothing";
  _font_has_glyph(f, ch);
  EXPECT_EQ(has_glyph_cache_size(), 1u) << "the next new answer empties the cache and stays";
}

// Runs in other fonts stand on the string's baseline: an emoji after "H" ends as far below the baseline of
// every style font as the emoji font draws it below its own, whatever the style's ascender.
TEST(TextRuns, EveryRunStandsOnTheStringsBaseline) {
  ASSERT_TRUE(test::kFontsDirSet);
  const FontPtr emoji = _get_emoji_font(40);
  ASSERT_TRUE(emoji);
  // The lowest inked row of a coverage, relative to the origin.
  auto bottom = [](const Coverage& c) { return c.y + cv::boundingRect(c.ink()).br().y; };
  const int emoji_below_baseline = bottom(emoji->coverage("\U0001F389", 0, 0)) - emoji->ascent();
  std::vector<std::string> seen;
  for (const std::string& style : list_font_styles()) {
    SCOPED_TRACE(style);
    const FontPtr font = _get_font(style, 40);
    const auto [placed, box] = _layout_text_runs("H\U0001F389", font);
    ASSERT_EQ(placed.size(), 2u);
    if (placed[1].font != emoji) continue;  // a face with emoji of its own
    const int emoji_bottom = placed[1].y + bottom(emoji->coverage("\U0001F389", 0, 0));
    EXPECT_EQ(emoji_bottom - font->ascent(), emoji_below_baseline);
    EXPECT_GE(box.bottom, emoji_bottom) << "the box holds the lowered run";
    seen.push_back(style);
  }
  EXPECT_GE(seen.size(), 10u);
}

// User-perceived characters: flags, joined families, skin tones, keycaps and accented letters stay whole,
// as do a carriage return with its line feed and a stray byte with the mark after it.
TEST(Utf8, GraphemeClustersKeepEveryCharacterWhole) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> clusters;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"letters", "abc", {"a", "b", "c"}},
      {"two flags", "\U0001F1EF\U0001F1F5\U0001F1E7\U0001F1F7", {"\U0001F1EF\U0001F1F5", "\U0001F1E7\U0001F1F7"}},
      {"a family", "\U0001F468\u200D\U0001F469\u200D\U0001F467!", {"\U0001F468\u200D\U0001F469\u200D\U0001F467", "!"}},
      {"a skin tone", "\U0001F44D\U0001F3FD\U0001F44D", {"\U0001F44D\U0001F3FD", "\U0001F44D"}},
      {"a keycap", "1\uFE0F\u20E32", {"1\uFE0F\u20E3", "2"}},
      {"combining accents", "e\u0301a\u0308\u0323", {"e\u0301", "a\u0308\u0323"}},
      {"CR LF", "a\r\nb", {"a", "\r\n", "b"}},
      {"a stray byte and a mark", "a\xFF\u0301b", {"a", "\xFF\u0301", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> got;
    for (std::string_view piece : grapheme_clusters(c.text)) got.emplace_back(piece);
    EXPECT_EQ(got, c.clusters);
  }
}

}  // namespace
}  // namespace kovtan::motion_graphics
