// Style fonts: which file and instance a style gets, the identity the cache promises, family weights, and
// the fallbacks to the default file and to the built-in font.
#include "text/font_styles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/fsutil.h"
#include "text_fixtures.h"

namespace kovtan::motion_graphics {
namespace {

namespace fs = std::filesystem;
using test::kBuildFonts;

std::string file_name(const FontPtr& f) { return fs::path(f->path()).filename().string(); }

TEST(FontStyles, DefaultCallIsInterBoldAtSixtyCachedUnderBold) {
  ASSERT_TRUE(test::kFontsDirSet);
  EXPECT_EQ(fonts_dir(), kBuildFonts);
  FontPtr f = _get_font();
  EXPECT_EQ(file_name(f), "Inter-Bold.ttf");
  EXPECT_EQ(f->size(), 60);
  EXPECT_EQ(f->named_instance(), "Bold");
  EXPECT_TRUE(style_fonts().is_cached("bold", 60));
  EXPECT_EQ(_get_font("bold", 60), f);
}

TEST(FontStyles, StyleNamesShareEntriesByLowerCaseOnly) {
  FontPtr heavy_caps = _get_font("HEAVY", 48);
  EXPECT_EQ(_get_font("heavy", 48), heavy_caps);
  EXPECT_EQ(file_name(heavy_caps), "Inter-Black.ttf");
  EXPECT_EQ(heavy_caps->named_instance(), "Black");

  FontPtr absent = _get_font(std::nullopt, 48);
  EXPECT_EQ(_get_font("", 48), absent) << "absent and empty are both the default entry";
  EXPECT_EQ(_get_font("default", 48), absent);
  FontPtr bold = _get_font("bold", 48);
  EXPECT_NE(bold, absent) << "default and bold are two objects of one file";
  EXPECT_EQ(file_name(bold), file_name(absent));

  FontPtr comic = _get_font("comic", 48);
  EXPECT_EQ(file_name(comic), "Inter-Bold.ttf");
  EXPECT_NE(comic, absent);
  EXPECT_NE(comic, bold);
  EXPECT_TRUE(style_fonts().is_cached("comic", 48));
  EXPECT_EQ(comic->named_instance(), "Bold") << "an unknown style takes the default row, instance included";
  EXPECT_NE(_get_font(" bold", 48), bold) << "spaces are not trimmed";
}

TEST(FontStyles, FamilyWeightFollowsTheStyle) {
  struct Case {
    std::optional<std::string> style;
    int weight;
  };
  const Case cases[] = {{"Black", 900}, {"heavy", 900}, {"EXTRABOLD", 900}, {"bold", 700},
                        {std::nullopt, 700}, {"", 700}, {"black ", 700}};
  for (const Case& c : cases) {
    std::vector<int> asked;
    StyleFonts fonts(kBuildFonts, [&](const std::string& family, int weight, int size) -> FontPtr {
      EXPECT_EQ(family, "Foo Sans");
      EXPECT_EQ(size, 30);
      asked.push_back(weight);
      return nullptr;
    });
    fonts.get(c.style, 30, std::string("Foo Sans"));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], c.weight) << c.style.value_or("(absent)");
  }
}

TEST(FontStyles, FamilyFontsComeFirstAndFailuresFallBackSilently) {
  FontPtr family_font = Font::from_file(kBuildFonts + "/BebasNeue-Regular.ttf", 30);
  int calls = 0;
  StyleFonts fonts(kBuildFonts, [&](const std::string& family, int, int) -> FontPtr {
    ++calls;
    if (family == "Supplied") return family_font;
    if (family == "Broken") throw std::runtime_error("index is not an object");
    return nullptr;
  });
  EXPECT_EQ(fonts.get("bold", 30, std::string("Supplied")), family_font);
  EXPECT_EQ(fonts.cached(), 0u) << "family fonts are the registry's to cache";
  FontPtr plain = fonts.get("bold", 30, std::nullopt);
  EXPECT_EQ(fonts.get("bold", 30, std::string("Unknown")), plain);
  EXPECT_EQ(fonts.get("bold", 30, std::string("Broken")), plain);
  EXPECT_EQ(fonts.get("bold", 30, std::string("")), plain) << "an empty family is no family";
  EXPECT_EQ(calls, 3);
}

TEST(FontStyles, MissingFolderGivesTheBuiltinFontEvenAfterItAppears) {
  std::string root = fsutil::make_private_dir(::testing::TempDir(), "styles-");
  std::string dir = root + "/fonts";
  StyleFonts fonts(dir, nullptr);
  for (const char* style : {"bold", "bebas", "tamil", "nope"}) {
    FontPtr f = fonts.get(std::string(style), 40, std::nullopt);
    EXPECT_TRUE(f->is_builtin()) << style;
    EXPECT_EQ(f->size(), 10) << style;
  }
  fs::create_directories(dir);
  fs::copy_file(kBuildFonts + "/Inter-Bold.ttf", dir + "/Inter-Bold.ttf");
  EXPECT_TRUE(fonts.get("bold", 40, std::nullopt)->is_builtin()) << "a cached answer is never looked up again";
  FontPtr fresh = fonts.get("bold", 41, std::nullopt);
  EXPECT_FALSE(fresh->is_builtin());
  EXPECT_EQ(file_name(fresh), "Inter-Bold.ttf");
  EXPECT_EQ(file_name(fonts.get("bebas", 41, std::nullopt)), "Inter-Bold.ttf") << "missing style file";
  fsutil::remove_tree(root);
}

TEST(FontStyles, UnreadableFilesAndBadSizesFallBack) {
  std::string dir = fsutil::make_private_dir(::testing::TempDir(), "styles-");
  fs::copy_file(kBuildFonts + "/Inter-Bold.ttf", dir + "/Inter-Bold.ttf");
  test::write_bytes(dir + "/BebasNeue-Regular.ttf", std::string(4000, 'x'));
  StyleFonts fonts(dir, nullptr);
  FontPtr bebas = fonts.get("bebas", 50, std::nullopt);
  EXPECT_EQ(file_name(bebas), "Inter-Bold.ttf");
  EXPECT_EQ(bebas->named_instance(), "");
  for (int size : {0, -3}) {
    FontPtr f = fonts.get("bold", size, std::nullopt);
    EXPECT_TRUE(f->is_builtin()) << size;
    EXPECT_EQ(f->size(), 10);
    EXPECT_TRUE(fonts.is_cached("bold", size));
  }
  fsutil::remove_tree(dir);
}

TEST(FontStyles, CapitalsAndTheStyleList) {
  struct Case {
    std::optional<std::string> style;
    bool capitals;
  };
  const Case cases[] = {{"anton", true}, {"ANTON", true}, {"Impact", true}, {"bebas", true}, {"oswald", false},
                        {std::nullopt, false}, {"", false}, {"comic", false}};
  for (const Case& c : cases) EXPECT_EQ(_is_uppercase_style(c.style), c.capitals) << c.style.value_or("(absent)");

  std::vector<std::string> names = list_font_styles();
  ASSERT_EQ(names.size(), 38u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"anton", "archivo_black", "baloo"}));
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"space_mono", "tamil", "teko"}));
}

}  // namespace
}  // namespace kovtan::motion_graphics
