#include "text/font_styles.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "common/pycompat.h"
#include "text/font_registry.h"

namespace kovtan::motion_graphics {
namespace fs = std::filesystem;

const std::vector<std::pair<std::string_view, FontStyle>>& FONT_STYLES() {
  static const std::vector<std::pair<std::string_view, FontStyle>> table = {
      {"impact", {"BebasNeue-Regular.ttf", true, ""}},
      {"bebas", {"BebasNeue-Regular.ttf", true, ""}},
      {"anton", {"Anton-Regular.ttf", true, ""}},
      {"oswald", {"Oswald-Bold.ttf", false, "Bold"}},
      {"archivo_black", {"Archivo-Black.ttf", false, ""}},
      {"bungee", {"Bungee-Regular.ttf", false, ""}},
      {"passion_one", {"PassionOne-Bold.ttf", false, ""}},
      {"teko", {"Teko-Bold.ttf", false, "Bold"}},
      {"bold", {"Inter-Bold.ttf", false, "Bold"}},
      {"heavy", {"Inter-Black.ttf", false, "Black"}},
      {"extrabold", {"Inter-Black.ttf", false, "Black"}},
      {"clean", {"OpenSans-Bold.ttf", false, "Bold"}},
      {"montserrat", {"Montserrat-Bold.ttf", false, "Bold"}},
      {"poppins", {"Poppins-Bold.ttf", false, ""}},
      {"poppins_black", {"Poppins-Black.ttf", false, ""}},
      {"roboto", {"Roboto-Bold.ttf", false, "Bold"}},
      {"nunito", {"Nunito-Black.ttf", false, "Black"}},
      {"manrope", {"Manrope-Bold.ttf", false, "Bold"}},
      {"baloo", {"Baloo2-Bold.ttf", false, "Bold"}},
      {"fredoka", {"Fredoka-Bold.ttf", false, "Bold"}},
      {"comfortaa", {"Comfortaa-Bold.ttf", false, "Bold"}},
      {"caveat", {"Caveat-Bold.ttf", false, "Bold"}},
      {"pacifico", {"Pacifico-Regular.ttf", false, ""}},
      {"dancing_script", {"DancingScript-Bold.ttf", false, "Bold"}},
      {"playfair", {"PlayfairDisplay-Bold.ttf", false, "Bold"}},
      {"lora", {"Lora-Bold.ttf", false, "Bold"}},
      {"merriweather", {"Merriweather-Bold.ttf", false, "Bold"}},
      {"cormorant", {"CormorantGaramond-Bold.ttf", false, "Bold"}},
      {"barlow_condensed", {"BarlowCondensed-Bold.ttf", false, ""}},
      {"roboto_condensed", {"RobotoCondensed-Bold.ttf", false, "Bold"}},
      {"jetbrains_mono", {"JetBrainsMono-Bold.ttf", false, "Bold"}},
      {"space_mono", {"SpaceMono-Bold.ttf", false, ""}},
      {"share_tech_mono", {"ShareTechMono-Regular.ttf", false, ""}},
      {"bangers", {"Bangers-Regular.ttf", false, ""}},
      {"tamil", {"NotoSansTamil-Bold.ttf", false, "Bold"}},
      {"devanagari", {"NotoSansDevanagari-Bold.ttf", false, "Bold"}},
      {"hindi", {"HindMadurai-Bold.ttf", false, ""}},
      {"default", {"Inter-Bold.ttf", false, "Bold"}},
  };
  return table;
}

namespace {

const FontStyle* find_style(std::string_view key) {
  for (const auto& [name, row] : FONT_STYLES()) {
    if (name == key) return &row;
  }
  return nullptr;
}

const FontStyle& default_style() { return *find_style("default"); }

// The style lower-cased; absent or empty is "default". Spaces are kept.
std::string style_key(const std::optional<std::string>& style) {
  if (!style || style->empty()) return "default";
  return pycompat::lower(*style);
}

const FontStyle& row_for(const std::string& key) {
  const FontStyle* row = find_style(key);
  return row != nullptr ? *row : default_style();
}

std::string program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec).string();
  return exe.parent_path().string();
}

}  // namespace

std::string fonts_dir() {
  static const std::string dir = [] {
    const char* env = std::getenv("KOVTAN_FONTS_DIR");
    std::error_code ec;
    if (env != nullptr && *env != '\0') return fs::absolute(env, ec).lexically_normal().string();
    return (fs::path(program_dir()) / "fonts").string();
  }();
  return dir;
}

int family_weight_for_style(const std::optional<std::string>& style) {
  std::string s = pycompat::lower(style.value_or(""));
  return s == "heavy" || s == "extrabold" || s == "black" ? 900 : 700;
}

StyleFonts::StyleFonts(std::string fonts_dir, FamilyLookup families)
    : dir_(std::move(fonts_dir)), families_(std::move(families)) {}

FontPtr StyleFonts::load_style(const FontStyle& row, int size) const {
  fs::path file = fs::path(dir_) / std::string(row.file);
  std::error_code ec;
  if (fs::exists(file, ec)) {
    try {
      auto font = Font::from_file(file.string(), size);
      if (!row.instance.empty()) {
        try {
          std::vector<std::string> names = font->named_instances();
          if (std::find(names.begin(), names.end(), row.instance) != names.end())
            font->set_named_instance(std::string(row.instance));
        } catch (const std::exception&) {
          // The face keeps its default instance.
        }
      }
      return font;
    } catch (const std::exception&) {
      // Falls back below.
    }
  }
  fs::path fallback = fs::path(dir_) / std::string(default_style().file);
  if (fs::exists(fallback, ec)) {
    try {
      return Font::from_file(fallback.string(), size);
    } catch (const std::exception&) {
    }
  }
  return nullptr;
}

FontPtr StyleFonts::get(const std::optional<std::string>& style, int size, const std::optional<std::string>& family) {
  if (family && !family->empty() && families_) {
    try {
      if (FontPtr f = families_(*family, family_weight_for_style(style), size)) return f;
    } catch (const std::exception&) {
      // The style decides, as if no family had been named.
    }
  }
  std::string key = style_key(style);
  auto cached = cache_.find({key, size});
  if (cached != cache_.end()) return cached->second;
  FontPtr font = load_style(row_for(key), size);
  if (!font) font = Font::builtin();
  cache_.emplace(std::make_pair(key, size), font);
  return font;
}

FontPtr StyleFonts::file_font(std::string_view file, int size) {
  std::pair<std::string, int> key(std::string(file), size);
  if (auto it = file_cache_.find(key); it != file_cache_.end()) return it->second;
  FontPtr font;
  const fs::path path = fs::path(dir_) / key.first;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    try {
      font = Font::from_file(path.string(), size);
    } catch (const std::exception&) {
      // Null: the caller draws without it.
    }
  }
  file_cache_.emplace(std::move(key), font);
  return font;
}

StyleFonts& style_fonts() {
  static StyleFonts* fonts = new StyleFonts(fonts_dir(), [](const std::string& family, int weight, int size) {
    return font_registry::get_font_by_family(family, weight, size);
  });
  return *fonts;
}

FontPtr _get_font(const std::optional<std::string>& style, int size, const std::optional<std::string>& family) {
  return style_fonts().get(style, size, family);
}

FontPtr _get_emoji_font(int size) { return style_fonts().file_font(kEmojiFontFile, size); }

bool _is_uppercase_style(const std::optional<std::string>& style) { return row_for(style_key(style)).capitals; }

std::vector<std::string> list_font_styles() {
  std::vector<std::string> names;
  for (const auto& [name, row] : FONT_STYLES()) names.emplace_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kovtan::motion_graphics
