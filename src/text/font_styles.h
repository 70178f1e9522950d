// Font styles: short lower-case names ("bold", "bebas", "playfair", ...) that map to font files in the
// program's fonts folder, and `_get_font`, which turns a style, a pixel size and an optional font family into
// a Font. A family goes to the family registry first; without a font from there the style decides. Loading
// never fails: a missing or unreadable style file falls back to the default style's file ("Inter-Bold.ttf"),
// then to the built-in 10 px font. Every answer is cached for the life of the process under (style lower-
// cased, size), so the same request yields the very same Font object, and a fallback answer stays even after
// the files appear. Fonts from the registry are the registry's to cache.
//
// Fonts folder: $KOVTAN_FONTS_DIR when set and not empty, else the folder "fonts" beside the program; fixed,
// as an absolute path, the first time it is asked for. Beside the style files it holds the colour emoji
// font that the script fallback draws emoji with (kEmojiFontFile); it is no style of its own.
// Thread-safety: none. The process-wide table is meant for one drawing thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/font.h"

namespace kovtan::motion_graphics {

struct FontStyle {
  std::string_view file;      // file name in the fonts folder
  bool capitals = false;      // text in this style is drawn in capitals
  std::string_view instance;  // named instance to select, "" for none
};

// The style table, in its own order (38 styles over 35 files; "default" serves unknown names).
const std::vector<std::pair<std::string_view, FontStyle>>& FONT_STYLES();

// The colour emoji font's file in the fonts folder.
inline constexpr std::string_view kEmojiFontFile = "NotoColorEmoji.ttf";

std::string fonts_dir();

// A family lookup: a font of `family` at `weight` (100..900) and `size` px, or null. It may throw; the
// style path then serves the request.
using FamilyLookup = std::function<FontPtr(const std::string& family, int weight, int size)>;

// The style fonts of one fonts folder with their cache. The engine uses one for the whole process
// (`_get_font`); tests make their own over folders of their own.
class StyleFonts {
 public:
  StyleFonts(std::string fonts_dir, FamilyLookup families);

  FontPtr get(const std::optional<std::string>& style, int size, const std::optional<std::string>& family);
  // The font of one file of the folder at `size`, cached like the styles; null (and no other font in its
  // place) when the file is missing or unreadable.
  FontPtr file_font(std::string_view file, int size);
  std::size_t cached() const { return cache_.size(); }
  bool is_cached(const std::string& style_key, int size) const { return cache_.count({style_key, size}) != 0; }
  const std::string& folder() const { return dir_; }

 private:
  FontPtr load_style(const FontStyle& row, int size) const;

  std::string dir_;
  FamilyLookup families_;
  std::map<std::pair<std::string, int>, FontPtr> cache_;
  std::map<std::pair<std::string, int>, FontPtr> file_cache_;
};

// The process-wide style fonts over fonts_dir(), asking the process-wide family registry.
StyleFonts& style_fonts();

FontPtr _get_font(const std::optional<std::string>& style = std::string("bold"), int size = 60,
                  const std::optional<std::string>& family = std::nullopt);

// The colour emoji font at `size` px, or null when the fonts folder has none that can be read.
FontPtr _get_emoji_font(int size);

// True for the styles drawn in capitals ("impact", "bebas", "anton" in any case); reads the table only.
bool _is_uppercase_style(const std::optional<std::string>& style);

// The style names sorted by code point.
std::vector<std::string> list_font_styles();

// Weight asked of the family registry for a style: 900 for "heavy", "extrabold" and "black" (any case),
// else 700.
int family_weight_for_style(const std::optional<std::string>& style);

}  // namespace kovtan::motion_graphics
