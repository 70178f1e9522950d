// A font: one TrueType/OpenType face at one pixel size (the em height), optionally set to a named instance
// of a variable font, or the built-in default font (10 px, compiled into the program). Fonts are compared
// and cached by identity (FontPtr), so the caches that make them hold them for the life of the process.
// A colour bitmap face (emoji: colour glyph images at fixed sizes, no outlines) is read at the smallest of
// its sizes that is at least the pixel size asked for (else its largest), and every length and glyph image
// is scaled from there to the pixel size asked for. Its glyphs keep their own colours (see Coverage) and
// are placed on whole pixels.
//
// Geometry: every text operation anchors a string at its origin, the left end of the face's ascender line
// (y grows downward). The text box of a string at the origin is
//   left = min(0, ink left), right = max(advance, ink right), top and bottom the ink's (0 and 0 without ink);
// the empty string's is (0, 0, 0, 0). Ink is the extent of the rendered glyph images.
// Layout: a face loaded from a file is shaped with HarfBuzz and FriBiDi through libraqm when the build has
// it and it starts at run time (bidirectional text, ligatures, marks); otherwise, and always for the built-in
// font, glyphs are placed one after another by their advances and the face's kerning.
// Drawing mixes every channel of an RGBA image (cv::Mat CV_8UC4, R, G, B, A, straight alpha) toward the
// colour by the glyph coverage, which is paste through a mask (mask_paste.h) of a solid colour.
// A missing glyph (glyph 0) of an emoji character (emoji.h) is never drawn: a font without emoji leaves
// blank the room its box would take. A tab is laid out as the font's space (white space, never a box).
//
// Thread-safety: a Font may be used from one thread at a time; distinct Fonts may be used concurrently.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "common/errors.h"

namespace kovtan::motion_graphics {

class Font;
using FontPtr = std::shared_ptr<const Font>;

// The most font data the engine takes in: a file it reads, a download, and what a compressed container (WOFF,
// WOFF2) declares it holds once inflated. A font near this size is already an unusually large one.
inline constexpr std::size_t kMaxFontBytes = std::size_t{64} << 20;

// A face that cannot be read, or a named instance it does not have.
class FontError : public Error {
 public:
  using Error::Error;
};

// Red, green, blue, alpha, each 0..255.
using Rgba = std::array<int, 4>;

struct TextBox {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool operator==(const TextBox&) const = default;
};

// One glyph of a laid-out string, in visual order: its pen position relative to the origin on the
// baseline, in 1/64 px (x to the right, y downward), and the byte offset of the text it came from.
struct PlacedGlyph {
  unsigned glyph_index = 0;
  int64_t x_64 = 0;
  int64_t y_64 = 0;
  uint32_t cluster = 0;
  bool drawn = true;  // false for the missing-glyph box of an emoji character
};

struct TextLayout {
  std::vector<PlacedGlyph> glyphs;
  int64_t advance_64 = 0;  // pen advance of the whole string
};

// The ink of a string, whose top-left pixel lies at (x, y) of the image the string was placed on: 8-bit
// coverage (0 none .. 255 full) of the glyphs drawn in the text's colour, and beside it the glyphs that
// have colours of their own. An inkless string gives an empty mask.
struct Coverage {
  cv::Mat mask;    // CV_8UC1
  cv::Mat colour;  // CV_8UC4 as large as mask: R, G, B and coverage of colour glyphs; empty when none
  int x = 0;
  int y = 0;
  // Every glyph's ink, coloured or not (the union of both coverages).
  cv::Mat ink() const;
};

class Font {
 public:
  // Loads the face at `size_px` (> 0). Throws FontError when the file is missing, is not a regular file of at
  // most kMaxFontBytes, or is not a font.
  static std::shared_ptr<Font> from_file(const std::string& path, int size_px);
  // The same from bytes in memory (kept alive by the font). A WOFF or WOFF2 container that declares more than
  // kMaxFontBytes of tables is refused before anything inflates it.
  static std::shared_ptr<Font> from_bytes(std::shared_ptr<const std::string> bytes, int size_px);
  // The built-in default font: one object for the whole process, 10 px.
  static FontPtr builtin();
  // Whether `bytes` hold a face that can be opened, whole: every table a TrueType or OpenType file lists
  // lies within the bytes (a file cut short still opens in FreeType but draws nothing), and a compressed
  // container declares at most kMaxFontBytes of tables.
  static bool opens(const std::string& bytes);

  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  int size() const;
  bool is_builtin() const;
  const std::string& path() const;  // "" for fonts from memory
  bool shapes_complex_text() const;  // laid out through libraqm
  // How far the baseline lies below the origin (the ascender line), in whole pixels: strings drawn with
  // this font at origins `ascent()` above one row share that row as their baseline.
  int ascent() const;

  TextLayout layout(std::string_view utf8) const;
  TextBox text_box(std::string_view utf8) const;
  // The ink of `utf8` with its origin at (x, y), which may be fractional: glyphs are rendered at the
  // sub-pixel position rather than snapped.
  Coverage coverage(std::string_view utf8, double x, double y) const;
  // The string's glyph image at the origin (0, 0): the coverage of all its ink, as wide and high as the ink.
  cv::Mat glyph_mask(std::string_view utf8) const;
  // Draws `utf8` onto `rgba` with its origin at (x, y) in `colour`; what falls outside is clipped. Colour
  // glyphs keep their own red, green and blue and take the colour's alpha.
  void draw(cv::Mat& rgba, double x, double y, std::string_view utf8, const Rgba& colour) const;
  // The same with every glyph's ink in `colour`, colour glyphs as silhouettes (outlines, shadows).
  void draw_ink(cv::Mat& rgba, double x, double y, std::string_view utf8, const Rgba& colour) const;
  // Whether the face draws colour glyph images.
  bool has_colour_glyphs() const;

  // Names of the named instances of a variable font, in the font's order; empty for a static font.
  std::vector<std::string> named_instances() const;
  // Switches to the named instance called exactly `name`; throws FontError when there is none. Loaders do
  // this before they hand the font out.
  void set_named_instance(const std::string& name);
  const std::string& named_instance() const;  // "" at the default instance

 private:
  struct Impl;
  explicit Font(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovtan::motion_graphics
