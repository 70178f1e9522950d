// The family registry: slugs, weights and file choice as tables, then families fetched from the loopback
// stand-in into a real download cache: the request as sent, what is cached, what fails and is remembered.
#include "text/font_registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/fsutil.h"
#include "support/service_standin.h"
#include "text/font_styles.h"
#include "text_fixtures.h"

namespace kovtan::font_registry {
namespace {

namespace fs = std::filesystem;
using kovtan::testing::Reply;
using kovtan::testing::ServiceStandin;
using motion_graphics::test::kBuildFonts;
using motion_graphics::test::kInterVariable;
using motion_graphics::test::read_bytes;
using motion_graphics::test::write_bytes;

constexpr const char* kRepo = "/google/fonts/main/";

TEST(FontRegistryNames, SlugsKeepOnlyLowerCaseLettersAndDigits) {
  const std::pair<std::string, std::string> cases[] = {
      {"Foo Sans", "foosans"}, {"foo-sans", "foosans"}, {"FOOSANS", "foosans"},
      {"Noto Sans JP 2", "notosansjp2"}, {"Crème Brûlée", "crmebrle"}, {"日本語", ""}, {"", ""}};
  for (const auto& [family, slug] : cases) EXPECT_EQ(_slugify(family), slug) << family;
}

TEST(FontRegistryNames, WeightWordsInTableOrder) {
  const std::pair<std::string, int> cases[] = {
      {"Foo.ttf", 400},           {"FOO-BOLD.TTF", 700},         {"Foo-SemiBold.ttf", 600},
      {"Foo-ExtraLight.ttf", 200}, {"Foo-UltraBold.ttf", 800},    {"Lighthouse-Regular.ttf", 300},
      {"Foo-Thin.ttf", 100},       {"Foo-Heavy.ttf", 900},        {"Foo-Medium.ttf", 500},
      {"Extra Bold", 700},         {"Black", 900},                {"Foo-DemiBold.ttf", 600}};
  for (const auto& [name, weight] : cases) EXPECT_EQ(_pick_weight_from_filename(name), weight) << name;
  const std::pair<std::string, int> instances[] = {
      {"Semi Bold", 600}, {"Extra Bold", 800}, {"Extra Light", 200}, {"Bold", 700}, {"Display Black", 900}};
  for (const auto& [name, weight] : instances) EXPECT_EQ(instance_weight(name), weight) << name;
}

TEST(FontRegistryNames, FileChoice) {
  using Files = std::vector<std::string>;
  struct Case {
    Files files;
    int target;
    std::string file;
    bool variable;
  };
  const Case cases[] = {
      {{"Foo-Regular.ttf", "Foo-Bold.ttf", "Foo-ExtraBold.ttf"}, 900, "Foo-ExtraBold.ttf", false},
      {{"Foo-Regular.ttf", "Foo-Bold.ttf", "Foo-ExtraBold.ttf"}, 700, "Foo-Bold.ttf", false},
      {{"Foo-SemiBold.ttf", "Foo-Bold.ttf"}, 700, "Foo-Bold.ttf", false},
      {{"Foo-Bold.ttf", "Foo[wght].ttf"}, 700, "Foo[wght].ttf", true},
      {{"Foo[wdth,wght].ttf", "Foo[wght].ttf"}, 400, "Foo[wdth,wght].ttf", true},
      {{"Foo-Italic[wght].ttf", "Foo-Regular.ttf"}, 700, "Foo-Regular.ttf", false},
      {{"Foo-BoldItalic.ttf", "Foo-Italic[wght].ttf"}, 700, "Foo-Italic[wght].ttf", true},
      {{"Foo-Medium.ttf", "Foo-SemiBold.ttf"}, 550, "Foo-Medium.ttf", false},
  };
  for (const Case& c : cases) {
    auto [file, variable] = _pick_best_file(c.files, c.target);
    EXPECT_EQ(file, c.file) << c.files.front() << " @" << c.target;
    EXPECT_EQ(variable, c.variable) << c.files.front() << " @" << c.target;
  }
}

TEST(FontRegistryNames, FileNamesArePercentEncodedAndRawBasesChecked) {
  const std::pair<std::string, std::string> quoted[] = {{"Foo[wght].ttf", "Foo%5Bwght%5D.ttf"},
                                                        {"A,B C.ttf", "A%2CB%20C.ttf"},
                                                        {"a_b.c-d~e/f", "a_b.c-d~e/f"},
                                                        {"é", "%C3%A9"}};
  for (const auto& [name, want] : quoted) EXPECT_EQ(_quote_filename(name), want);

  const std::pair<std::string, std::string> good[] = {{"https://fonts.example.org", "https://fonts.example.org"},
                                                       {"https://fonts.example.org/", "https://fonts.example.org"},
                                                       {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
                                                       {"http://localhost:1", "http://localhost:1"},
                                                       {"http://[::1]:99", "http://[::1]:99"}};
  for (const auto& [value, want] : good) EXPECT_EQ(check_raw_base(value), want);
  for (std::string bad : {"http://fonts.example.org", "ftp://127.0.0.1", "https://host/path",
                          "https://user@host", "https://host?x=1", "http://127.0.0.1.evil.org", "https://",
                          "https://host:99999", "fonts.example.org"}) {
    EXPECT_THROW(check_raw_base(bad), std::invalid_argument) << bad;
  }
}

// A fonts folder with an index, and a registry that fetches from the stand-in with a 1 s time-out.
class FamilyDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fsutil::make_private_dir(::testing::TempDir(), "registry-");
    fonts_ = root_ + "/fonts";
    temp_ = root_ + "/tmp";
    fs::create_directories(fonts_);
    fs::create_directories(temp_);
    write_bytes(fonts_ + "/google_fonts_index.json", R"({
      "foo": {"name": "Foo", "files": ["Foo[wght].ttf", "Foo-Italic[wght].ttf"]},
      "bar": {"name": "Bar", "files": ["Bar-Regular.ttf", "Bar-Bold.ttf", "Bar-ExtraBold.ttf"], "license": "apache"},
      "nofiles": {"name": "No Files", "files": []},
      "sneaky": {"name": "Sneaky", "files": ["../../escape.ttf"]}
    })");
    variable_ = read_bytes(kInterVariable);
    static_ = read_bytes(kBuildFonts + "/BebasNeue-Regular.ttf");
    ASSERT_GT(variable_.size(), 100000u);
  }
  void TearDown() override { fsutil::remove_tree(root_); }

  FamilyRegistry make() {
    RegistrySettings s;
    s.fonts_dir = fonts_;
    s.raw_base = standin_.base_url();
    s.download_timeout_s = 1;
    s.temp_dir = [this] { return temp_; };
    return FamilyRegistry(s);
  }
  std::string foo_path() const {
    std::string path = kRepo;
    path += "ofl/foo/Foo[wght].ttf";
    return path;
  }
  // Every file in the cache folders, relative to `cache`.
  static std::vector<std::string> files_under(const std::string& cache) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(cache, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file()) out.push_back(fs::relative(it->path(), cache).string());
    }
    return out;
  }

  ServiceStandin standin_;
  std::string root_, fonts_, temp_, variable_, static_;
};

TEST_F(FamilyDownloads, VariableFamilyIsFetchedOnceAndSetToTheNearestInstance) {
  standin_.script(foo_path(), {Reply(200, variable_, "font/ttf")});
  FamilyRegistry reg = make();
  FontPtr black = reg.get_font_by_family("Foo", 900, 60);
  ASSERT_TRUE(black);
  EXPECT_EQ(black->named_instance(), "Black");
  EXPECT_EQ(black->size(), 60);
  auto seen = standin_.requests_to(foo_path());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, std::string(kRepo) + "ofl/foo/Foo%5Bwght%5D.ttf");
  EXPECT_EQ(seen[0].header("User-Agent"), "Mozilla/5.0");
  EXPECT_EQ(files_under(fonts_ + "/_cache"), std::vector<std::string>{"foo/Foo[wght].ttf"});
  EXPECT_EQ(read_bytes(fonts_ + "/_cache/foo/Foo[wght].ttf"), variable_);

  EXPECT_EQ(reg.get_font_by_family("FOO", 900, 60), black) << "one slug, one cache entry";
  FontPtr bold = reg.get_font_by_family("foo", 700, 40);
  ASSERT_TRUE(bold);
  EXPECT_NE(bold, black);
  EXPECT_EQ(bold->named_instance(), "Bold");
  EXPECT_TRUE(reg.prewarm("Foo", 400));
  EXPECT_EQ(standin_.requests().size(), 1u) << "the cached file serves every weight and size";

  FamilyRegistry next_process = make();
  FontPtr again = next_process.get_font_by_family("Foo", 900, 60);
  ASSERT_TRUE(again);
  EXPECT_NE(again, black);
  EXPECT_EQ(again->named_instance(), "Black");
  EXPECT_EQ(standin_.requests().size(), 1u) << "a new registry uses the cache without a request";
}

TEST_F(FamilyDownloads, StaticFamilyUsesItsLicenceFolderAndNearestWeight) {
  std::string path = std::string(kRepo) + "apache/bar/Bar-ExtraBold.ttf";
  standin_.script(path, {Reply(200, static_, "font/ttf")});
  FamilyRegistry reg = make();
  FontPtr f = reg.get_font_by_family("Bar", 900, 30);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->named_instance(), "");
  EXPECT_EQ(standin_.requests_to(path).size(), 1u);
}

TEST_F(FamilyDownloads, BadAnswersLeaveNothingCachedAndAreNotRetried) {
  struct Case {
    const char* name;
    Reply reply;
  };
  std::string html = "<!doctype html><html><body>" + std::string(5000 - 41, 'x') + "</body></html>";
  ASSERT_EQ(html.size(), 5000u);
  const Case cases[] = {
      {"999 bytes", Reply(200, std::string(variable_.substr(0, 999)), "font/ttf")},
      {"an HTML page", Reply(200, html, "text/html")},
      {"a reply past the time-out", Reply(200, variable_, "font/ttf").delayed(5)},
      {"a reply that trickles on past the time-out", Reply(200, variable_, "font/ttf").trickled(2)},
      {"an error status", Reply(404, std::string(variable_.substr(0, 5000)), "font/ttf")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceStandin standin;
    standin.script(foo_path(), {c.reply});
    RegistrySettings s;
    s.fonts_dir = fonts_;
    s.raw_base = standin.base_url();
    s.download_timeout_s = 1;
    FamilyRegistry reg(s);
    EXPECT_EQ(reg.get_font_by_family("Foo", 700, 60), nullptr);
    EXPECT_TRUE(reg.download_failed("foo"));
    EXPECT_EQ(reg.get_font_by_family("Foo", 900, 20), nullptr);
    EXPECT_FALSE(reg.prewarm("Foo"));
    EXPECT_EQ(standin.requests().size(), 1u) << "a failed family is not asked for again";
    EXPECT_TRUE(files_under(fonts_ + "/_cache").empty());
  }
}

TEST_F(FamilyDownloads, ACachedFileThatIsNotAFontIsFetchedAgain) {
  fs::create_directories(fonts_ + "/_cache/foo");
  const std::string stale_files[] = {std::string(5000, 'x'), variable_.substr(0, 1000),
                                     variable_.substr(0, variable_.size() / 2)};
  for (const std::string& stale : stale_files) {
    write_bytes(fonts_ + "/_cache/foo/Foo[wght].ttf", stale);
    standin_.script(foo_path(), {Reply(200, variable_, "font/ttf")});
    FamilyRegistry reg = make();
    EXPECT_TRUE(reg.get_font_by_family("Foo", 700, 60));
    EXPECT_EQ(read_bytes(fonts_ + "/_cache/foo/Foo[wght].ttf"), variable_);
  }
  EXPECT_EQ(standin_.requests_to(foo_path()).size(), std::size(stale_files));

  // With the family's server gone, a damaged file is still not drawn with: it is discarded, and the family
  // fails so that the style font serves.
  write_bytes(fonts_ + "/_cache/foo/Foo[wght].ttf", variable_.substr(0, variable_.size() / 2));
  standin_.script(foo_path(), {Reply(404)});
  FamilyRegistry reg = make();
  EXPECT_EQ(reg.get_font_by_family("Foo", 700, 60), nullptr);
  EXPECT_TRUE(reg.download_failed("foo"));
  EXPECT_FALSE(fs::exists(fonts_ + "/_cache/foo/Foo[wght].ttf"));
}

// Links planted in the cache are never followed: the cache folder or a family folder that is one is refused
// (the style font serves), a cached file that is one is replaced by a fresh download; what they point at
// stays as it was.
TEST_F(FamilyDownloads, LinksInTheCacheAreNeverFollowed) {
  const std::string elsewhere = root_ + "/elsewhere";
  standin_.script(foo_path(), {Reply(200, variable_, "font/ttf")});
  for (const std::string link : {"/_cache/foo", "/_cache"}) {
    SCOPED_TRACE(link);
    fs::remove_all(fonts_ + "/_cache");
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    write_bytes(elsewhere + "/Foo[wght].ttf", static_);
    fs::create_directories(fs::path(fonts_ + link).parent_path());
    fs::create_directory_symlink(elsewhere, fonts_ + link);
    FamilyRegistry reg = make();
    EXPECT_THROW(reg.get_font_by_family("Foo", 700, 60), std::system_error);
    EXPECT_FALSE(reg.download_failed("foo"));
    motion_graphics::StyleFonts styles(kBuildFonts, [&](const std::string& f, int w, int size) {
      return reg.get_font_by_family(f, w, size);
    });
    EXPECT_EQ(styles.get("bold", 60, std::string("Foo")), styles.get("bold", 60, std::nullopt));
    EXPECT_EQ(files_under(elsewhere), std::vector<std::string>{"Foo[wght].ttf"}) << "nothing written through it";
    EXPECT_EQ(read_bytes(elsewhere + "/Foo[wght].ttf"), static_);
  }
  EXPECT_TRUE(standin_.requests().empty());

  fs::remove_all(fonts_ + "/_cache");
  fs::create_directories(fonts_ + "/_cache/foo");
  fs::create_symlink(elsewhere + "/Foo[wght].ttf", fonts_ + "/_cache/foo/Foo[wght].ttf");
  FamilyRegistry reg = make();
  FontPtr font = reg.get_font_by_family("Foo", 700, 60);
  ASSERT_TRUE(font);
  EXPECT_EQ(font->named_instance(), "Bold") << "the fetched variable font, not the linked static one";
  EXPECT_EQ(standin_.requests_to(foo_path()).size(), 1u);
  EXPECT_FALSE(fs::is_symlink(fonts_ + "/_cache/foo/Foo[wght].ttf"));
  EXPECT_EQ(read_bytes(fonts_ + "/_cache/foo/Foo[wght].ttf"), variable_);
  EXPECT_EQ(read_bytes(elsewhere + "/Foo[wght].ttf"), static_);
}

TEST_F(FamilyDownloads, FamiliesTheIndexCannotSupplyMakeNoRequestAndNoFolder) {
  FamilyRegistry reg = make();
  for (std::string family : {"Unknown", "No Files", "Sneaky", "!!!"}) {
    EXPECT_EQ(reg.get_font_by_family(family, 700, 60), nullptr) << family;
    EXPECT_FALSE(reg.prewarm(family)) << family;
  }
  EXPECT_TRUE(standin_.requests().empty());
  EXPECT_FALSE(fs::exists(fonts_ + "/_cache")) << "no cache folder for families that are not there";
  EXPECT_FALSE(fs::exists(root_ + "/escape.ttf"));
}

TEST_F(FamilyDownloads, UnwritableFontsFolderFallsBackToAPrivateCache) {
  write_bytes(fonts_ + "/_cache", "a file where the cache folder would go");
  standin_.script(foo_path(), {Reply(200, variable_, "font/ttf")});
  FamilyRegistry reg = make();
  ASSERT_TRUE(reg.get_font_by_family("Foo", 700, 60));
  std::string fallback = temp_ + "/mardelo_font_cache-" + std::to_string(::geteuid());
  EXPECT_EQ(reg._resolve_cache_dir(), fallback);
  struct stat st {};
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read_bytes(fallback + "/foo/Foo[wght].ttf"), variable_);
}

TEST_F(FamilyDownloads, AFallbackCacheOthersCouldWriteIsRefused) {
  write_bytes(fonts_ + "/_cache", "not a folder");
  std::string fallback = temp_ + "/mardelo_font_cache-" + std::to_string(::geteuid());
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"open to others", [&] { fs::create_directory(fallback), ::chmod(fallback.c_str(), 0777); }},
      {"a symbolic link", [&] { fs::create_directory_symlink(temp_, fallback); }},
      {"a file", [&] { write_bytes(fallback, "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fallback);
    c.make();
    FamilyRegistry reg = make();
    EXPECT_THROW(reg.get_font_by_family("Foo", 700, 60), std::system_error);
    EXPECT_THROW(reg.get_font_by_family("Foo", 700, 60), std::system_error) << "and again on the next call";
    motion_graphics::StyleFonts styles(kBuildFonts, [&](const std::string& f, int w, int size) {
      return reg.get_font_by_family(f, w, size);
    });
    EXPECT_EQ(styles.get("bold", 60, std::string("Foo")), styles.get("bold", 60, std::nullopt))
        << "the style font serves the text";
  }
  EXPECT_TRUE(standin_.requests().empty());
}

TEST_F(FamilyDownloads, IndexListingAndBrokenIndexes) {
  write_bytes(fonts_ + "/google_fonts_index.json",
              R"({"b": {"name": "beta"}, "a": {"name": "Alpha"}, "c": {"name": "alpha"}, "d": {"name": "Émile"}})");
  FamilyRegistry listing = make();
  std::vector<std::string> order;
  for (const FamilyListing& f : listing.list_families()) order.push_back(f.slug + ":" + f.name);
  EXPECT_EQ(order, (std::vector<std::string>{"a:Alpha", "c:alpha", "b:beta", "d:Émile"}));

  write_bytes(fonts_ + "/google_fonts_index.json", R"({"x": {"files": ["X.ttf"]}})");
  EXPECT_THROW(make().list_families(), std::runtime_error) << "an entry without a name";

  write_bytes(fonts_ + "/google_fonts_index.json", R"(["not", "an", "object"])");
  EXPECT_THROW(make().get_font_by_family("Foo", 700, 60), std::runtime_error);

  for (std::string broken : {"{not json", ""}) {
    write_bytes(fonts_ + "/google_fonts_index.json", broken);
    FamilyRegistry reg = make();
    EXPECT_EQ(reg.get_font_by_family("Foo", 700, 60), nullptr);
    EXPECT_TRUE(reg.list_families().empty());
  }
  fs::remove(fonts_ + "/google_fonts_index.json");
  EXPECT_TRUE(make().list_families().empty());
  EXPECT_TRUE(standin_.requests().empty());
}

TEST_F(FamilyDownloads, ARefusedRawBaseFailsFamiliesWithoutRequests) {
  RegistrySettings s;
  s.fonts_dir = fonts_;
  s.raw_base = "http://fonts.example.org";  // plain http off the loopback
  FamilyRegistry reg(s);
  EXPECT_EQ(reg.get_font_by_family("Foo", 700, 60), nullptr);
  EXPECT_TRUE(reg.download_failed("foo"));
}

}  // namespace
}  // namespace kovtan::font_registry
