// Asset kind, alpha and QuickTime decisions and the content etag, read from asset documents through the
// capsule-backed document database a render job uses; the probe's output reading on a table of outputs.
#include "render/asset_kind.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capsule/capsule_runtime.h"
#include "common/errors.h"
#include "common/fsutil.h"
#include "common/services.h"

namespace kovtan::timeline_render {
namespace {

class AssetKindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services::reset();
    work_ = fsutil::make_private_dir(fsutil::temp_dir(), "asset_kind_test");
  }
  void TearDown() override {
    services::reset();
    fsutil::remove_tree(work_);
  }
  // Installs a job whose "assets" collection holds `assets` (id -> document).
  const services::DocumentDatabase& with_assets(const Json& assets) {
    capsule_runtime::install(
        Json{{"timeline", {{"_id", "tl1"}, {"tracks", Json::array()}}}, {"docs", {{"assets", assets}}}}, work_);
    db_ = services::get_sync_db();
    return *db_;
  }
  std::string work_;
  std::shared_ptr<services::DocumentDatabase> db_;
};

TEST_F(AssetKindTest, KindComesFromTheDocumentThenFromTheCaseSensitiveContentType) {
  struct Case {
    Json doc;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {{{"kind", "image"}, {"content_type", "video/mp4"}}, "image"},
      {{{"kind", "Image"}}, "Image"},  // kept as stored, so the passes do not treat it as a still
      {{{"kind", ""}, {"content_type", "image/jpeg"}}, "image"},
      {{{"content_type", "image/png"}}, "image"},
      {{{"content_type", "IMAGE/PNG"}}, "video"},
      {{{"content_type", "audio/wav"}}, "audio"},
      {{{"content_type", "application/octet-stream"}}, "video"},
      {{{"content_type", nullptr}}, "video"},
      {Json::object(), "video"},
  };
  Json assets = Json::object();
  for (size_t i = 0; i < cases.size(); ++i) assets["a" + std::to_string(i)] = cases[i].doc;
  const auto& db = with_assets(assets);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].doc.dump());
    EXPECT_EQ(_asset_kind(db, "a" + std::to_string(i)), cases[i].kind);
  }
  EXPECT_EQ(_asset_kind(db, "nowhere"), "video");
}

TEST_F(AssetKindTest, AlphaAndQuickTimeFromTypeOrFileNameIgnoringCase) {
  struct Case {
    Json doc;
    bool alpha;
    bool quicktime;
  };
  const std::vector<Case> cases = {
      {{{"content_type", "image/png"}}, true, false},
      {{{"content_type", "IMAGE/PNG"}}, true, false},
      {{{"content_type", "video/webm"}}, true, false},
      {{{"content_type", "video/quicktime"}}, false, true},
      {{{"content_type", "Video/QuickTime"}}, false, true},
      {{{"content_type", "video/mp4"}, {"storage_key", "u/clip.WEBM"}}, true, false},
      {{{"stored_path", "/srv/in/scan.TIFF"}}, true, false},
      {{{"stored_path", "C:\\media\\logo.apng"}}, true, false},
      {{{"storage_key", "u/take.MOV"}}, false, true},
      {{{"storage_key", "u/take.mp4"}, {"stored_path", "/srv/take.mov"}}, false, true},
      {{{"storage_key", "u/logo.png.mp4"}}, false, false},
      {{{"content_type", "video/mp4"}, {"storage_key", "u/a.mp4"}, {"stored_path", "a.mp4"}}, false, false},
      {Json::object(), false, false},
  };
  Json assets = Json::object();
  for (size_t i = 0; i < cases.size(); ++i) assets["a" + std::to_string(i)] = cases[i].doc;
  const auto& db = with_assets(assets);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].doc.dump());
    EXPECT_EQ(_asset_has_alpha(db, "a" + std::to_string(i)), cases[i].alpha);
    EXPECT_EQ(_asset_is_quicktime(db, "a" + std::to_string(i)), cases[i].quicktime);
  }
  EXPECT_FALSE(_asset_has_alpha(db, "nowhere"));
  EXPECT_FALSE(_asset_is_quicktime(db, "nowhere"));
}

TEST_F(AssetKindTest, ContentEtagIsTheStoredValueOrAbsent) {
  const auto& db = with_assets({{"tagged", {{"content_etag", "9e107d9d372bb6826bd81d3542a419d6"}}},
                                {"blank", {{"content_etag", ""}}},
                                {"null", {{"content_etag", nullptr}}},
                                {"untagged", {{"kind", "video"}}}});
  EXPECT_EQ(_asset_content_etag(db, "tagged"), "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(_asset_content_etag(db, "blank"), "");
  EXPECT_EQ(_asset_content_etag(db, "null"), std::nullopt);
  EXPECT_EQ(_asset_content_etag(db, "untagged"), std::nullopt);
  EXPECT_EQ(_asset_content_etag(db, "nowhere"), std::nullopt);
}

TEST_F(AssetKindTest, ADatabaseWithoutAssetsFailsEveryLookupWithItsOwnError) {
  capsule_runtime::install(Json{{"timeline", {{"_id", "tl1"}, {"tracks", Json::array()}}}}, work_);
  auto db = services::get_sync_db();
  const std::string refusal = "the render tried to read collection 'assets', which local renders don't carry";
  EXPECT_THROW(
      {
        try {
          _asset_kind(*db, "a1");
        } catch (const CapsuleAccessError& e) {
          EXPECT_EQ(e.what(), refusal);
          throw;
        }
      },
      CapsuleAccessError);
  EXPECT_THROW(_asset_has_alpha(*db, "a1"), CapsuleAccessError);
  EXPECT_THROW(_asset_is_quicktime(*db, "a1"), CapsuleAccessError);
  EXPECT_THROW(_asset_content_etag(*db, "a1"), CapsuleAccessError);
}

TEST(ProbeOutputTest, AlphaPixelFormatsAndTheMatroskaAlphaFlag) {
  struct Case {
    std::string output;
    bool alpha;
  };
  const std::vector<Case> cases = {
      {"pix_fmt=yuva444p10le\n", true}, {"pix_fmt=yuva420p\n", true},  {"pix_fmt=rgba64be\n", true},
      {"pix_fmt=bgra\n", true},         {"pix_fmt=argb\n", true},      {"pix_fmt=abgr\n", true},
      {"pix_fmt=gbrap10le\n", true},    {"pix_fmt=ya8\n", true},       {"  pix_fmt=ARGB \r\n", true},
      {"pix_fmt=yuv420p\n", false},     {"pix_fmt=pal8\n", false},     {"pix_fmt=rgb24\n", false},
      {"pix_fmt=gbrp\n", false},        {"", false},                   {"\n", false},
      // A VP9 WebM with an alpha plane: the built-in decoder reports yuv420p, the stream tag tells.
      {"pix_fmt=yuv420p\nTAG:alpha_mode=1\n", true},
      {"pix_fmt=yuv420p\nTAG:alpha_mode=0\n", false},
      {"TAG:alpha_mode=yes\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(_probe_reports_alpha(c.output), c.alpha);
  }
}

TEST_F(AssetKindTest, LayerKeepsAlphaForAChromaKeyOrAnAlphaAssetAndNeverProbesWithoutAPath) {
  const auto& db = with_assets({{"png", {{"content_type", "image/png"}}},
                                {"mov", {{"content_type", "video/quicktime"}}},
                                {"mp4", {{"content_type", "video/mp4"}}}});
  struct Case {
    const char* what;
    timeline::Clip clip;
    bool keep;
  };
  const std::vector<Case> cases = {
      {"chroma key on an opaque asset", {.source_asset_id = "mp4", .chroma_key = {{"color", "#00ff00"}}}, true},
      {"chroma key without any document", {.source_asset_id = "nowhere", .chroma_key = {{"color", "#00ff00"}}}, true},
      {"empty chroma key", {.source_asset_id = "mp4", .chroma_key = Json::object()}, false},
      {"alpha by content type", {.source_asset_id = "png"}, true},
      {"QuickTime without a path is not probed", {.source_asset_id = "mov"}, false},
      {"opaque video", {.source_asset_id = "mp4"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(_layer_preserve_alpha(db, c.clip), c.keep);
    EXPECT_EQ(_layer_preserve_alpha(db, c.clip, ""), c.keep) << "an empty path counts as none";
  }
  // A path only matters for QuickTime assets; for others no probe runs, whatever the path names.
  EXPECT_FALSE(_layer_preserve_alpha(db, timeline::Clip{.source_asset_id = "mp4"}, work_ + "/missing.mov"));
}

}  // namespace
}  // namespace kovtan::timeline_render
