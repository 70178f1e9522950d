// Text layer bitmaps. Plain content is one string in one style on a canvas fitted to it; a word list is
// wrapped to 85 % of the base width, every word styled and animated on its own, the words of a line on one
// baseline, the lines centred on a canvas that holds every state the words' animations reach, with a
// karaoke sweep over words whose fill has started. Glow comes last.
// The renderer keeps nothing between calls; repeated work is absorbed by the caches of the steps it calls.
#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/pycompat.h"
#include "compositing/compositor_tables.h"
#include "compositing/glow.h"
#include "compositing/spaced_text.h"
#include "compositing/text_extent.h"
#include "compositing/text_keys.h"
#include "compositing/text_layer.h"
#include "compositing/text_wrap.h"
#include "compositing/word_animation.h"
#include "compositing/word_style.h"
#include "text/font_styles.h"
#include "text/mask_paste.h"
#include "text/text_runs.h"

namespace kovtan::compositing {

namespace {

using motion_graphics::_get_font;
using motion_graphics::_is_uppercase_style;

// What the layer asks of both modes at this instant.
struct LayerFrame {
  double clip_alpha_mult = 1.0;
  double base_size = 0.0;
  double clip_scale = 1.0;
  double letter_spacing_px = 0.0;
  std::optional<std::string> font_style;  // the layer's; "bold" when the key is missing
  std::optional<std::string> font_family;
};

motion_graphics::Rgba faded(motion_graphics::Rgba c, double alpha_mult) {
  c[3] = static_cast<int>(std::trunc(c[3] * alpha_mult));
  return c;
}

// The layer's colour key through `_hex`, with `fallback` only when the key is missing.
motion_graphics::Rgba layer_colour(const Json& layer, const char* key, const char* fallback) {
  return _hex(layer.contains(key) ? layer[key] : Json(fallback));
}

cv::Mat blank_canvas(double w, double h, const char* key) {
  const int cw = checked_pixels(std::max(1.0, w), key);
  const int ch = checked_pixels(std::max(1.0, h), key);
  return cv::Mat(ch, cw, CV_8UC4, cv::Scalar::all(0));
}

cv::Mat with_glow(const Json& layer, cv::Mat img, const motion_graphics::Rgba& colour) {
  if (!key_set(layer, "glow")) return img;
  const Json& strength = key_value(layer, "glow_strength");
  return _apply_glow(img, colour, value_set(strength) ? number_value(strength, "glow_strength") : 1.0);
}

// Size key name for errors: the layer's font_size_px when it gave the size, else the scale.
const char* size_key(const Json& layer) { return key_set(layer, "font_size_px") ? "font_size_px" : "scale"; }

cv::Mat render_plain(const Json& layer, const LayerFrame& f, const TextAnimationState& anim) {
  std::string content = layer.contains("content") ? text_value(layer["content"], "content") : std::string();
  if (_is_uppercase_style(f.font_style)) content = pycompat::upper(content);
  if (anim.typewriter_progress) {
    const double n = static_cast<double>(pycompat::code_point_count(content));
    const double shown = std::max(1.0, std::trunc(*anim.typewriter_progress * n));
    content = pycompat::cut_code_points(content, static_cast<std::size_t>(std::min(shown, std::max(n, 1.0))));
  }
  const int size = std::max(4, checked_pixels(f.base_size * f.clip_scale, size_key(layer)));
  const auto font = _get_font(f.font_style, size, f.font_family);
  check_line_fits(content, font, f.letter_spacing_px, "content");
  const auto fill = faded(layer_colour(layer, "color", "#FFFFFF"), f.clip_alpha_mult);
  const auto outline = faded(layer_colour(layer, "outline_color", "#000000"), f.clip_alpha_mult);

  const motion_graphics::TextBox bb = motion_graphics::_runs_textbbox(content, font);
  const int tw = _measure_spaced_width(content, font, f.letter_spacing_px);
  const int th = bb.bottom - bb.top;
  const int pad = std::max(8, size / 6);
  cv::Mat img = blank_canvas(static_cast<double>(tw) + 2.0 * pad, static_cast<double>(th) + 2.0 * pad, "content");
  _draw_text_spaced(img, {static_cast<double>(pad - bb.left), static_cast<double>(pad - bb.top)}, content, font, fill,
                    f.letter_spacing_px, outline, std::max(2, size / 16));
  return with_glow(layer, img, fill);
}

// One word as measured, ready to draw.
struct ResolvedWord {
  std::string text;
  motion_graphics::FontPtr font;
  motion_graphics::TextBox bb;
  int w = 0;
  int h = 0;
  int ascent = 0;  // the drawn font's baseline below its origin
  motion_graphics::Rgba color{};
  motion_graphics::Rgba outline{};
  double offset_y_px = 0.0;
  double fill_progress = 0.0;
  motion_graphics::Rgba highlight_color{};
  long long gap_px = 0;  // the word's spacing behind it, scaled and rounded half-even
  // The word at rest and the furthest its animations take it, for the line's baseline and the canvas.
  bool inked = false;     // its text box has height at rest
  int rest_above = 0;     // ink above the baseline at rest
  int rest_below = 0;     // ink below the baseline at rest
  int widest = 0;         // its width at the largest scale its animations reach
  double reach_top = 0;   // the highest ink row any state reaches, relative to the baseline (negative up)
  double reach_bottom = 0;
};

struct ResolvedLine {
  std::vector<ResolvedWord> words;
  long long width = 0;   // words, spaces and every gap but the last: the width drawn now
  long long widest = 0;  // the same with every word at its largest scale
  int above = 0;         // the line's ink above its baseline, words at rest
  int below = 0;
  double reach_top = 0, reach_bottom = 0;  // over every animated state of its words, relative to the baseline
  int height() const { return above + below; }
};

// Ink above and below the baseline of `text` drawn with `font`.
std::pair<int, int> ink_about_baseline(const std::string& text, const motion_graphics::FontPtr& font) {
  const motion_graphics::TextBox bb = _cached_textbbox(text, font);
  return {font->ascent() - bb.top, bb.bottom - font->ascent()};
}

ResolvedWord resolve_word(const Json& word, const Json& layer, const LayerFrame& f, int word_index, int total_words,
                          double local_t, double clip_duration_s, int base_w) {
  const WordStyle style = _resolve_word_style(word, layer);
  const double word_size = value_set(style.font_size_px) ? number_value(style.font_size_px, "font_size_px") : f.base_size;
  const int w_size = std::max(4, checked_pixels(word_size * f.clip_scale, "font_size_px"));
  const WordAnimationSettings anim = _resolve_word_animation(word, layer);
  const WordAnimationState in = _word_animation_state(anim.word_anim, word_index, local_t, anim.stagger_s, anim.duration_s);
  const WordAnimationState out = _word_animation_exit_state(anim.word_exit_anim, word_index, total_words, local_t,
                                                            clip_duration_s, anim.stagger_s, anim.duration_s);
  ResolvedWord r;
  r.text = text_value(key_value(word, "text"), "text");
  if (_is_uppercase_style(style.font_style)) r.text = pycompat::upper(r.text);
  const int eff_size = std::max(2, checked_pixels(w_size * (in.scale_mult * out.scale_mult), "font_size_px"));
  r.font = _get_font(style.font_style, eff_size, style.font_family);
  r.bb = _cached_textbbox(r.text, r.font);
  r.w = _measure_spaced_width(r.text, r.font, f.letter_spacing_px);
  r.h = r.bb.bottom - r.bb.top;
  r.ascent = r.font->ascent();

  const auto rest_font = _get_font(style.font_style, w_size, style.font_family);
  const motion_graphics::TextBox rest_bb = _cached_textbbox(r.text, rest_font);
  r.inked = rest_bb.bottom > rest_bb.top;
  std::tie(r.rest_above, r.rest_below) = ink_about_baseline(r.text, rest_font);
  const WordAnimationReach reach = word_animation_reach(anim);
  const int max_size = std::max(w_size, checked_pixels(w_size * reach.max_scale, "font_size_px"));
  const auto max_font = _get_font(style.font_style, max_size, style.font_family);
  const auto [max_above, max_below] = ink_about_baseline(r.text, max_font);
  r.widest = std::max(r.w, _measure_spaced_width(r.text, max_font, f.letter_spacing_px));
  r.reach_top = -std::max(r.rest_above, max_above) + reach.min_offset_y * base_w * 0.15;
  r.reach_bottom = std::max(r.rest_below, max_below) + reach.max_offset_y * base_w * 0.15;

  const double eff_alpha = f.clip_alpha_mult * std::clamp(in.opacity_mult * out.opacity_mult, 0.0, 1.0);
  const double mix = in.color_mix;
  for (int c = 0; c < 3; ++c) r.color[c] = static_cast<int>(std::trunc(255 * (1 - mix) + style.color[c] * mix));
  r.color[3] = static_cast<int>(std::trunc(style.color[3] * eff_alpha));
  r.outline = faded(style.outline_color, eff_alpha);
  r.offset_y_px = (in.offset_y + out.offset_y) * base_w * 0.15;
  r.fill_progress = in.fill_progress;
  const Json* highlight = &key_value(word, "highlight_color");
  if (!value_set(*highlight)) highlight = &key_value(layer, "word_animation_highlight_color");
  r.highlight_color = faded(_hex(value_set(*highlight) ? *highlight : Json("#FFD400")), eff_alpha);
  const double gap = checked_extent(style.word_spacing_px * f.clip_scale, "word_spacing_px");
  r.gap_px = pycompat::py_round_int(gap);
  return r;
}

// Adds a resolved word to its line: its width now and at its largest, and its ink about the baseline.
void add_word(ResolvedLine& line, ResolvedWord r, int space_w) {
  const long long joint = line.words.empty() ? 0 : line.words.back().gap_px + space_w;
  line.width += joint + r.w;
  line.widest += joint + r.widest;
  if (r.inked) {
    const bool first_ink = std::none_of(line.words.begin(), line.words.end(), [](const auto& w) { return w.inked; });
    line.above = first_ink ? r.rest_above : std::max(line.above, r.rest_above);
    line.below = first_ink ? r.rest_below : std::max(line.below, r.rest_below);
    line.reach_top = first_ink ? r.reach_top : std::min(line.reach_top, r.reach_top);
    line.reach_bottom = first_ink ? r.reach_bottom : std::max(line.reach_bottom, r.reach_bottom);
  }
  line.words.push_back(std::move(r));
}

void draw_sweep(cv::Mat& img, const ResolvedWord& r, double x, double draw_y, int size_px, double letter_spacing_px) {
  const int margin = size_px / 2;
  cv::Mat canvas(r.h + 2 * margin, r.w + 2 * margin, CV_8UC4, cv::Scalar::all(0));
  _draw_text_spaced(canvas, {static_cast<double>(margin), static_cast<double>(margin)}, r.text, r.font,
                    r.highlight_color, letter_spacing_px, r.outline, std::max(2, size_px / 16));
  const int sweep_w = std::max(1, static_cast<int>(std::trunc(r.w * r.fill_progress)));
  const cv::Mat crop = canvas(cv::Rect(0, 0, std::min(canvas.cols, margin + sweep_w), canvas.rows));
  // The sweep sits on the word's own pixel row: the word's drawing snaps draw_y half-even too.
  const int top = static_cast<int>(std::nearbyint(draw_y)) - margin;
  motion_graphics::paste_through_mask(img, crop, crop, static_cast<int>(std::trunc(x - r.bb.left)) - margin, top);
}

// Before any word is shaped whole: every word fits the drawable width alone at the size it is drawn, and the
// words together need no more lines than the canvas can hold. The wrapping measures a word at its own size
// (the layer's scaled size when it has none) without letter spacing; a line of several words is at most
// max_width wide, and every word but the first is preceded by a space (and its spacing, never negative). So
// with the space counted to each word, a line holds at most max_width + space_w of them, and a word alone
// takes at most that much of a line.
void check_words_fit(const Json& words, const Json& layer, const LayerFrame& f, int size_px, int max_width,
                     int space_w, int line_gap, int pad) {
  const double line_room = std::max(1.0, static_cast<double>(max_width) + space_w);
  double lines = 0.0;
  for (const Json& word : words) {
    const WordStyle style = _resolve_word_style(word, layer);
    const bool own_size = value_set(style.font_size_px);
    const double word_size = own_size ? number_value(style.font_size_px, "font_size_px") : f.base_size;
    const int drawn_size = std::max(4, checked_pixels(word_size * f.clip_scale, "font_size_px"));
    const int wrapped_size = own_size ? checked_pixels(word_size, "font_size_px") : size_px;
    const std::string text = text_value(key_value(word, "text"), "text");
    check_line_fits(text, _get_font(style.font_style, drawn_size, style.font_family), f.letter_spacing_px, "words");
    const double least = least_line_width(pycompat::code_point_count(text), wrapped_size, 0.0);
    lines += std::min(least + space_w, line_room) / line_room;
  }
  checked_extent((std::ceil(lines) - 1) * line_gap + 2.0 * pad, "words");
}

// Words of a line share one baseline, the tallest word's ink at rest touching the line's top, as a plain
// line's glyphs do. The canvas holds every state the words' animations reach: as wide as each line with
// every word at its largest, and as high as the lines at rest plus an equal margin above and below for the
// ink that scaling and offsets carry past them, so the text's centre stays the canvas's centre.
cv::Mat render_words(const Json& layer, const LayerFrame& f, int base_w, double local_t, double clip_duration_s) {
  const Json& words = layer["words"];
  if (!words.is_array()) throw RenderError("A text layer's words is not a list");
  const int size_px = std::max(4, checked_pixels(f.base_size * f.clip_scale, size_key(layer)));
  const int max_width = static_cast<int>(std::trunc(base_w * 0.85));
  const int line_gap = std::max(4, size_px / 8);
  const int pad = std::max(8, size_px / 6);
  const int space_w = _get_font(f.font_style, size_px, f.font_family)->text_box(" ").right;
  check_words_fit(words, layer, f, size_px, max_width, space_w, line_gap, pad);
  const auto lines = _wrap_words_into_lines(words, layer, size_px, max_width);
  const int total_words = static_cast<int>(words.size());

  int word_index = 0;
  long long widest_line = 0;
  long long total_h = 0;
  std::vector<ResolvedLine> resolved;
  for (const auto& line : lines) {
    ResolvedLine rl;
    for (const Json* word : line) {
      add_word(rl, resolve_word(*word, layer, f, word_index, total_words, local_t, clip_duration_s, base_w), space_w);
      ++word_index;
    }
    widest_line = std::max(widest_line, rl.widest);
    total_h += rl.height();
    resolved.push_back(std::move(rl));
  }
  total_h += static_cast<long long>(line_gap) * std::max<long long>(0, static_cast<long long>(resolved.size()) - 1);
  const int outline_width = std::max(2, size_px / 16);

  // The margin that keeps every animated state's ink, outline included, off the canvas edges.
  const double edge = outline_width + 1;
  const double rest_h = static_cast<double>(total_h) + 2.0 * pad;
  double margin = 0.0;
  double line_top = pad;
  for (const ResolvedLine& line : resolved) {
    const double baseline = line_top + line.above;
    margin = std::max({margin, edge - (baseline + line.reach_top), baseline + line.reach_bottom - (rest_h - edge)});
    line_top += line.height() + line_gap;
  }
  const int margin_px = checked_pixels(std::ceil(margin), "words");
  cv::Mat img = blank_canvas(static_cast<double>(widest_line) + 2.0 * pad, rest_h + 2.0 * margin_px, "words");

  long long y = pad + margin_px;
  for (const ResolvedLine& line : resolved) {
    // The canvas holds the line at its widest, so the line always fits and is centred exactly.
    long long x = (img.cols - line.width) / 2;
    const long long baseline = y + line.above;
    for (const ResolvedWord& r : line.words) {
      const double draw_y = static_cast<double>(baseline - r.ascent) + r.offset_y_px;
      _draw_text_spaced(img, {static_cast<double>(x - r.bb.left), draw_y}, r.text, r.font, r.color,
                        f.letter_spacing_px, r.outline, outline_width);
      if (r.fill_progress > 0) draw_sweep(img, r, static_cast<double>(x), draw_y, size_px, f.letter_spacing_px);
      x += r.w + space_w + r.gap_px;
    }
    y += line.height() + line_gap;
  }
  return with_glow(layer, img, faded(layer_colour(layer, "color", "#FFFFFF"), f.clip_alpha_mult));
}

}  // namespace

cv::Mat _render_text_layer(const Json& layer, double scale, int base_w, const TextAnimationState& anim_state,
                           double local_t, double clip_duration_s) {
  LayerFrame f;
  f.clip_alpha_mult = std::max(0.0, std::min(1.0, anim_state.opacity_mult));
  f.base_size = key_set(layer, "font_size_px") ? number_value(layer["font_size_px"], "font_size_px")
                                               : std::max(24, base_w / 14);
  f.clip_scale = checked_extent(std::max(scale, 0.01) * anim_state.scale_mult, "scale");
  const Json& spacing = key_value(layer, "letter_spacing_px");
  f.letter_spacing_px = checked_extent(
      std::max(0.0, value_set(spacing) ? number_value(spacing, "letter_spacing_px") : 0.0) * f.clip_scale,
      "letter_spacing_px");
  f.font_style = layer.contains("font_style") ? optional_text(layer["font_style"], "font_style")
                                              : std::optional<std::string>("bold");
  f.font_family = optional_text(key_value(layer, "font_family"), "font_family");
  if (key_set(layer, "words")) return render_words(layer, f, base_w, local_t, clip_duration_s);
  return render_plain(layer, f, anim_state);
}

}  // namespace kovtan::compositing
