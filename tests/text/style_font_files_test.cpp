// The style font files this build installs: every file the style table names is in bin/fonts, is the face
// of the family its name says (read straight through FreeType), and draws text unlike the fallback, so no
// style quietly falls back to Inter.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <opencv2/core.hpp>

#include "text/font_styles.h"
#include "text_fixtures.h"

namespace kovtan::motion_graphics {
namespace {

namespace fs = std::filesystem;
using test::kBuildFonts;

// The family each style file must hold, as FreeType reports it.
const std::map<std::string, std::string> kFamilies = {
    {"BebasNeue-Regular.ttf", "Bebas Neue"},
    {"Anton-Regular.ttf", "Anton"},
    {"Oswald-Bold.ttf", "Oswald"},
    {"Archivo-Black.ttf", "Archivo Black"},
    {"Bungee-Regular.ttf", "Bungee"},
    {"PassionOne-Bold.ttf", "Passion One"},
    {"Teko-Bold.ttf", "Teko"},
    {"Inter-Bold.ttf", "Inter"},
    {"Inter-Black.ttf", "Inter"},
    {"OpenSans-Bold.ttf", "Open Sans"},
    {"Montserrat-Bold.ttf", "Montserrat"},
    {"Poppins-Bold.ttf", "Poppins"},
    {"Poppins-Black.ttf", "Poppins"},
    {"Roboto-Bold.ttf", "Roboto"},
    {"Nunito-Black.ttf", "Nunito"},
    {"Manrope-Bold.ttf", "Manrope"},
    {"Baloo2-Bold.ttf", "Baloo 2"},
    {"Fredoka-Bold.ttf", "Fredoka"},
    {"Comfortaa-Bold.ttf", "Comfortaa"},
    {"Caveat-Bold.ttf", "Caveat"},
    {"Pacifico-Regular.ttf", "Pacifico"},
    {"DancingScript-Bold.ttf", "Dancing Script"},
    {"PlayfairDisplay-Bold.ttf", "Playfair Display"},
    {"Lora-Bold.ttf", "Lora"},
    {"Merriweather-Bold.ttf", "Merriweather"},
    {"CormorantGaramond-Bold.ttf", "Cormorant Garamond"},
    {"BarlowCondensed-Bold.ttf", "Barlow Condensed"},
    {"RobotoCondensed-Bold.ttf", "Roboto Condensed"},
    {"JetBrainsMono-Bold.ttf", "JetBrains Mono"},
    {"SpaceMono-Bold.ttf", "Space Mono"},
    {"ShareTechMono-Regular.ttf", "Share Tech Mono"},
    {"Bangers-Regular.ttf", "Bangers"},
    {"NotoSansTamil-Bold.ttf", "Noto Sans Tamil"},
    {"NotoSansDevanagari-Bold.ttf", "Noto Sans Devanagari"},
    {"HindMadurai-Bold.ttf", "Hind Madurai"},
};

struct FreeTypeLibrary {
  FT_Library lib = nullptr;
  FreeTypeLibrary() { EXPECT_EQ(FT_Init_FreeType(&lib), 0); }
  ~FreeTypeLibrary() { FT_Done_FreeType(lib); }
};

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && (a.empty() || cv::countNonZero(a != b) == 0);
}

TEST(StyleFontFiles, EveryFileIsInstalledWithTheFamilyItsNameSays) {
  std::set<std::string> files;
  for (const auto& [style, row] : FONT_STYLES()) files.insert(std::string(row.file));
  ASSERT_EQ(files.size(), 35u);
  ASSERT_EQ(kFamilies.size(), 35u);

  FreeTypeLibrary ft;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(kFamilies.count(file)) << "no family listed for this file";
    const std::string path = kBuildFonts + "/" + file;
    ASSERT_TRUE(fs::is_regular_file(path)) << "not installed in bin/fonts";
    FT_Face face = nullptr;
    ASSERT_EQ(FT_New_Face(ft.lib, path.c_str(), 0, &face), 0) << "FreeType cannot open it";
    EXPECT_STREQ(face->family_name, kFamilies.at(file).c_str());
    EXPECT_GT(face->num_glyphs, 26);
    FT_Done_Face(face);
    const std::string licence = kBuildFonts + "/licenses/" + fs::path(file).stem().string() + ".txt";
    EXPECT_TRUE(fs::is_regular_file(licence) && fs::file_size(licence) > 0) << "no licence beside it";
  }
}

// The fallback draws in the default file at its default instance (Inter's Regular): every style, the Inter
// ones at their named instances included, must come from its own file and draw HELLO differently.
TEST(StyleFontFiles, NoStyleFallsBackAndEachDrawsUnlikeTheFallback) {
  ASSERT_TRUE(test::kFontsDirSet);
  const int size = 48;
  const cv::Mat fallback = Font::from_file(kBuildFonts + "/Inter-Bold.ttf", size)->glyph_mask("HELLO");
  ASSERT_FALSE(fallback.empty());
  std::map<std::string, cv::Mat> drawn;  // one rendering per file
  for (const auto& [style, row] : FONT_STYLES()) {
    SCOPED_TRACE(std::string(style));
    const FontPtr font = _get_font(std::string(style), size);
    ASSERT_FALSE(font->is_builtin());
    EXPECT_EQ(fs::path(font->path()).filename().string(), row.file) << "fell back";
    if (!row.instance.empty() && !font->named_instances().empty()) { EXPECT_EQ(font->named_instance(), row.instance); }
    const cv::Mat mask = font->glyph_mask("HELLO");
    EXPECT_GT(cv::countNonZero(mask), 0);
    EXPECT_FALSE(same_pixels(mask, fallback)) << "draws exactly like the fallback";
    drawn.emplace(std::string(row.file), mask);
  }
  EXPECT_EQ(drawn.size(), 35u);
  EXPECT_FALSE(same_pixels(drawn.at("Inter-Bold.ttf"), drawn.at("Inter-Black.ttf")));
}

}  // namespace
}  // namespace kovtan::motion_graphics
