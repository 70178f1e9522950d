// The video side of a clip's effects on the capsule-backed services of a render job: which entries become
// filters and in what order, LUTs materialised from built-ins and from stored .cube files downloaded through
// the media store (from a loopback stand-in of the service), the errors a user sees, and LUT keys that must
// never lead out of the LUT folder.
#include "render/clip_video_filters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "capsule/capsule_runtime.h"
#include "color/lut3d_filter.h"
#include "common/errors.h"
#include "common/fsutil.h"
#include "common/services.h"
#include "support/file_bytes.h"
#include "support/service_standin.h"

namespace kovtan::timeline_render {
namespace {

namespace fs = std::filesystem;
using ::kovtan::testing::read_whole_file;
using Texts = std::vector<std::string>;

// A 2-point .cube that swaps red and blue.
const std::string kSwapCube =
    "TITLE \"swap\"\nLUT_3D_SIZE 2\n"
    "0 0 0\n0 0 1\n0 1 0\n0 1 1\n1 0 0\n1 0 1\n1 1 0\n1 1 1\n";

timeline::Clip clip_with(const char* effects) { return timeline::Clip{.id = "c1", .effects = Json::parse(effects)}; }

class ClipVideoFilters : public ::testing::Test {
 protected:
  void SetUp() override {
    services::reset();
    work_ = fsutil::make_private_dir(fsutil::temp_dir(), "clip_video_filters_");
    fsutil::set_temp_dir(work_ + "/tmp");
    fs::create_directories(work_ + "/tmp");
    pass_ = work_ + "/pass";
    const std::string url = standin_.serve_bytes("swap.cube", kSwapCube);
    capsule_runtime::install(Json{{"timeline", {{"_id", "tl1"}, {"tracks", Json::array()}}},
                                  {"docs", {{"assets", Json::object()}}},
                                  {"urls", {{"u/looks/swap.cube", url}}}},
                             work_, work_ + "/media");
  }
  void TearDown() override {
    services::reset();
    fsutil::set_temp_dir("");
    fsutil::remove_tree(work_);
  }
  std::string lut_base() const { return work_ + "/tmp/kovtan_luts"; }
  std::string work_, pass_;
  testing::ServiceStandin standin_;
};

TEST_F(ClipVideoFilters, EntriesBecomeFiltersInListOrder) {
  const timeline::Clip clip = clip_with(R"([
      {"kind": "audio", "filter": "volume=2"},
      {"kind": "look", "filter": "hue=s=0"},
      7,
      {"kind": "lut", "lut_key": "builtin:teal_orange", "filter": "hue=h=90"},
      {"filter": "boxblur=2:1"},
      {"kind": "LUT", "filter": "eq=contrast=1.1"},
      {"kind": "lut", "enabled": false, "lut_key": "builtin:noir", "filter": "hue=h=1"},
      {"kind": "lut", "filter": "hue=h=2"},
      {"kind": "color_match", "lut_key": "builtin:noir", "intensity": 0},
      {"kind": "color_match", "lut_key": "builtin:noir", "intensity": null},
      {"kind": "look", "filter": ""},
      {"kind": "look"}])");
  const Texts filters = _clip_video_effect_filters(clip, pass_);
  ASSERT_EQ(filters.size(), 4u);
  EXPECT_EQ(filters[0], "hue=s=0");
  ASSERT_EQ(filters[1].rfind("lut3d=file='" + pass_ + "/luts/", 0), 0u) << filters[1];
  EXPECT_EQ(filters[2], "boxblur=2:1");
  EXPECT_EQ(filters[3], "eq=contrast=1.1");

  // Another clip of the pass with the same key and intensity shares the file.
  EXPECT_EQ(
      _clip_video_effect_filters(clip_with(R"([{"kind": "color_match", "lut_key": "builtin:teal_orange"}])"), pass_),
      Texts{filters[1]});
  EXPECT_TRUE(_clip_video_effect_filters(timeline::Clip{.id = "c2", .effects = nullptr}, pass_).empty());
}

TEST_F(ClipVideoFilters, StoredLutsComeThroughTheMediaStore) {
  // At full strength the downloaded file itself is used; below it a blended copy lands in the pass's folder.
  const Texts full =
      _clip_video_effect_filters(clip_with(R"([{"kind": "lut", "lut_key": "u/looks/swap.cube"}])"), pass_);
  ASSERT_EQ(full.size(), 1u);
  const std::string fetched = *_fetch_lut_file("u/looks/swap.cube");
  EXPECT_EQ(full[0], color_lut::lut3d_filter(fetched));
  EXPECT_EQ(read_whole_file(fetched), kSwapCube);
  EXPECT_EQ(fs::path(fetched).parent_path(), fs::path(work_ + "/media"));

  const Texts half = _clip_video_effect_filters(
      clip_with(R"([{"kind": "lut", "lut_key": "u/looks/swap.cube", "intensity": 0.5}])"), pass_);
  ASSERT_EQ(half.size(), 1u);
  EXPECT_NE(half[0].find(pass_ + "/luts/"), std::string::npos);
  EXPECT_EQ(standin_.media_gets("swap.cube"), 1) << "the media store's copy is reused";

  // A file already in the LUT folder wins over the media store.
  fs::create_directories(lut_base() + "/u/looks");
  std::ofstream(lut_base() + "/u/looks/swap.cube") << kSwapCube;
  EXPECT_EQ(_fetch_lut_file("u/looks/swap.cube"), lut_base() + "/u/looks/swap.cube");
}

TEST_F(ClipVideoFilters, ErrorsTheUserSees) {
  // The media store's own refusal passes through unchanged.
  try {
    _clip_video_effect_filters(clip_with(R"([{"kind": "lut", "lut_key": "u/unknown.cube"}])"), pass_);
    ADD_FAILURE() << "an unknown key rendered";
  } catch (const CapsuleAccessError& e) {
    EXPECT_EQ(std::string(e.what()), "no media URL for storage key 'u/unknown.cube'");
  }

  // Nothing found and nothing raised: the LUT error, named for the clip, with the LUT error as its cause.
  struct NoCopies : services::AssetLibrary {
    std::optional<std::string> ensure_local_file(const std::optional<std::string>&,
                                                 const std::optional<std::string>&) override {
      return std::nullopt;
    }
  };
  services::set_asset_library(std::make_shared<NoCopies>());
  try {
    _clip_video_effect_filters(clip_with(R"([{"kind": "lut", "lut_key": "u/unknown.cube"}])"), pass_);
    ADD_FAILURE() << "an unknown key rendered";
  } catch (const RenderError& e) {
    EXPECT_EQ(std::string(e.what()), "Clip 'c1': LUT 'u/unknown.cube' could not be downloaded for rendering");
    EXPECT_THROW(std::rethrow_if_nested(e), LutError);
  }

  const struct {
    const char* effects;
    std::string message;
  } refused[] = {
      {R"([{"kind": "look", "filter": "movie=/etc/passwd"}])", "Clip 'c1' has the effect filter"},
      {R"([{"kind": "look", "filter": "hue=s=0[out];[out]null"}])", "Clip 'c1' has the effect filter"},
      {R"([{"kind": "look", "filter": 5}])", "Clip 'c1' has the effect filter 5, which is not a filter text."},
  };
  for (const auto& c : refused) {
    try {
      _clip_video_effect_filters(clip_with(c.effects), pass_);
      ADD_FAILURE() << c.effects;
    } catch (const RenderError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

TEST_F(ClipVideoFilters, LutKeysNeverLeaveTheLutFolder) {
  fs::create_directories(lut_base());
  std::ofstream(work_ + "/tmp/secret.cube") << kSwapCube;
  fs::create_symlink(work_ + "/tmp/secret.cube", lut_base() + "/linked.cube");
  struct Watching : services::AssetLibrary {
    std::optional<std::string> ensure_local_file(const std::optional<std::string>&,
                                                 const std::optional<std::string>& key) override {
      keys.push_back(key.value_or(""));
      return std::nullopt;
    }
    std::vector<std::string> keys;
  };
  auto library = std::make_shared<Watching>();
  services::set_asset_library(library);

  for (const std::string& key : Texts{"../secret.cube", work_ + "/tmp/secret.cube", "a/../../secret.cube", ""}) {
    EXPECT_EQ(_fetch_lut_file(key), std::nullopt) << key;
  }
  EXPECT_TRUE(library->keys.empty()) << "refused keys are not asked for anywhere";
  // A link in the folder that points outside it is not taken; the key goes to the media store instead.
  EXPECT_EQ(_fetch_lut_file("linked.cube"), std::nullopt);
  EXPECT_EQ(library->keys, Texts{"linked.cube"});
  // Keys that stay inside the folder may still hold dots.
  std::ofstream(lut_base() + "/..looks.cube") << kSwapCube;
  EXPECT_EQ(_fetch_lut_file("..looks.cube"), lut_base() + "/..looks.cube");
}

}  // namespace
}  // namespace kovtan::timeline_render
