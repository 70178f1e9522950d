// Clip source resolution against the capsule-backed services a render job installs (documents, media store
// downloading from a loopback stand-in of the service), and, where the service's own object storage would
// answer, a storage that hands out the stand-in's public addresses.
#include "render/clip_sources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "capsule/capsule_runtime.h"
#include "common/errors.h"
#include "common/fsutil.h"
#include "common/services.h"
#include "support/failure_text.h"
#include "support/file_bytes.h"
#include "support/service_standin.h"

namespace kovtan::timeline_render {
namespace {

namespace fs = std::filesystem;
using ::kovtan::testing::failure_of;
using ::kovtan::testing::read_whole_file;

// The service's object storage as far as resolution uses it: public addresses for the keys it was given.
class PublicStorage : public services::ObjectStorage {
 public:
  explicit PublicStorage(std::map<std::string, std::string> urls) : urls_(std::move(urls)) {}
  bool is_configured() override { return true; }
  std::string public_base_url() override { return "http://127.0.0.1"; }
  std::string cache_control_immutable() override { return "public, max-age=31536000, immutable"; }
  std::optional<std::string> get_public_url(const std::string& key) override {
    ++lookups;
    auto it = urls_.find(key);
    return it == urls_.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::string> get_presigned_download_url(const std::string&) override { return std::nullopt; }
  std::optional<std::string> head_object_etag(const std::string&) override { return std::nullopt; }
  std::optional<int64_t> head_object_size(const std::string&) override { return std::nullopt; }
  Json download_file(const std::string&, const std::string&) override { return {{"success", false}}; }
  Json upload_file(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return nullptr;
  }
  std::atomic<int> lookups{0};

 private:
  std::map<std::string, std::string> urls_;
};

timeline::Clip asset_clip(const Json& id, const Json& asset_id) {
  return timeline::Clip{.id = id, .source_asset_id = asset_id};
}

class ClipSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services::reset();
    work_ = fsutil::make_private_dir(fsutil::temp_dir(), "clip_sources_test");
    fsutil::set_temp_dir(work_ + "/tmp");
    fs::create_directories(work_ + "/tmp");
  }
  void TearDown() override {
    services::reset();
    fsutil::set_temp_dir("");
    fsutil::remove_tree(work_);
  }
  // Installs a job carrying the three source collections and the signed URLs of its media.
  const services::DocumentDatabase& install(const Json& assets, const Json& transitions = Json::object(),
                                            const Json& sfx = Json::object(), const Json& urls = Json::object()) {
    capsule_runtime::install(
        Json{{"timeline", {{"_id", "tl1"}, {"tracks", Json::array()}}},
             {"docs", {{"assets", assets}, {"transition_assets", transitions}, {"sfx_assets", sfx}}},
             {"urls", urls}},
        work_, work_ + "/media");
    db_ = services::get_sync_db();
    return *db_;
  }
  std::string work_;
  std::shared_ptr<services::DocumentDatabase> db_;
  testing::ServiceStandin standin_;
};

TEST_F(ClipSourcesTest, UserMessagesQuoteValuesAsTheEditorShowsThem) {
  const auto& db = install({{"bare", Json::object()},
                            {"local\u200bonly", {{"stored_path", "/srv/ingest/it's.mp4"}}},
                            {"keyed", {{"storage_key", "u/1/a b.mp4"}}}},
                           {{"t1", Json::object()}}, {{"s1", {{"storage_key", "sfx/boom.wav"}}}});
  const std::string generative =
      " — only 'asset' clips are supported on video/audio tracks in this render pass. Generative clips "
      "(text/shape/react_scene) belong on an overlay track instead.";
  struct Case {
    const char* what;
    timeline::Clip clip;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"text clip", {.id = "it's", .source_kind = "text"}, "Clip \"it's\" has source_kind='text'" + generative},
      {"shape clip with an asset id", {.id = "a b", .source_asset_id = "bare", .source_kind = "shape"},
       "Clip 'a b' has source_kind='shape'" + generative},
      {"asset clip without asset id", {.id = "tab\there", .source_asset_id = ""},
       "Clip 'tab\\there' has source_kind='asset'" + generative},
      {"absent asset id", {.id = "c1"}, "Clip 'c1' has source_kind='asset'" + generative},
      {"absent source kind", {.id = 7, .source_asset_id = "bare", .source_kind = nullptr},
       "Clip 7 has source_kind=None" + generative},
      {"missing asset", asset_clip("\t", "a b"), "No asset found with id 'a b' (referenced by clip '\\t')"},
      {"missing asset, zero-width space", asset_clip("c\u200b", "x\u200by"),
       "No asset found with id 'x\\u200by' (referenced by clip 'c\\u200b')"},
      {"empty document", asset_clip("c1", "bare"),
       "Asset 'bare' has no cloud copy (no R2 storage_key; local path '' only exists on the server that "
       "ingested it) — re-upload or re-sync it."},
      {"user asset with a stored path only", asset_clip("c1", "local\u200bonly"),
       "Asset 'local\\u200bonly' has no cloud copy (no R2 storage_key; local path \"/srv/ingest/it's.mp4\" only "
       "exists on the server that ingested it) — re-upload or re-sync it."},
      {"transition without any path", asset_clip("c1", "t1"),
       "Transition 't1' has no cloud copy (no R2 storage_key; local path '' only exists on the server that "
       "ingested it) — re-upload or re-sync it."},
      {"key without stored path and no public address", asset_clip("c1", "keyed"),
       "Asset 'keyed' could not be downloaded from R2 key 'u/1/a b.mp4' (object missing from the bucket or "
       "access denied) — re-upload or re-sync it."},
      {"sound effect", asset_clip("c1", "s1"),
       "Sound effect 's1' could not be downloaded from R2 key 'sfx/boom.wav' (object missing from the bucket or "
       "access denied) — re-upload or re-sync it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failure_of<RenderError>([&] { _clip_source_path(c.clip, db); }), c.message);
    EXPECT_EQ(failure_of<RenderError>([&] { _clip_source_ref(c.clip, db); }), c.message);
  }
  EXPECT_TRUE(standin_.requests().empty()) << "a key with an empty stored path never reaches the media store";
}

TEST_F(ClipSourcesTest, SourceDocumentsAreSearchedInCollectionOrder) {
  const auto& db = install({{"both", {{"storage_key", "u/both.mp4"}}}, {"empty", Json::object()}},
                           {{"both", {{"storage_key", "transitions/both.mp4"}}}},
                           {{"fx", {{"storage_key", "sfx/fx.wav"}}}});
  SourceDoc both = _find_source_doc(asset_clip("c1", "both"), db);
  EXPECT_EQ(both.collection, "assets");
  EXPECT_EQ(both.doc.value("storage_key", ""), "u/both.mp4");
  SourceDoc fx = _find_source_doc(asset_clip("c1", "fx"), db);
  EXPECT_EQ(fx.collection, "sfx_assets");
  EXPECT_EQ(fx.doc.value("storage_key", ""), "sfx/fx.wav");
  EXPECT_EQ(_find_source_doc(asset_clip("c1", "empty"), db).collection, "assets");
}

TEST_F(ClipSourcesTest, AJobWithoutALibraryCollectionRefusesTheSearchWithTheDatabasesError) {
  capsule_runtime::install(Json{{"timeline", {{"_id", "tl1"}, {"tracks", Json::array()}}},
                                {"docs", {{"assets", {{"a1", Json::object()}}}}}},
                           work_);
  auto db = services::get_sync_db();
  EXPECT_EQ(_find_source_doc(asset_clip("c1", "a1"), *db).collection, "assets") << "found before the library";
  EXPECT_EQ(failure_of<CapsuleAccessError>([&] { _clip_source_path(asset_clip("c1", "a2"), *db); }),
            "the render tried to read collection 'transition_assets', which local renders don't carry");
}

TEST(EffectiveStorageKeyTest, LibraryDocumentsDeriveAKeyFromTheirFileName) {
  struct Case {
    Json doc;
    std::string collection;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {{{"storage_key", "u/1/a.mp4"}, {"stored_path", "/x/b.mp4"}}, "transition_assets", "u/1/a.mp4"},
      {{{"stored_path", "C:\\lib\\swoosh.mp4"}}, "transition_assets", "transitions/swoosh.mp4"},
      {{{"stored_path", "/lib/whoosh/"}}, "sfx_assets", "sfx/"},
      {{{"stored_path", "boom.wav"}}, "sfx_assets", "sfx/boom.wav"},
      {{{"storage_key", ""}, {"stored_path", "/lib/boom.wav"}}, "sfx_assets", "sfx/boom.wav"},
      {{{"stored_path", "/srv/ingest/take.mp4"}}, "assets", std::nullopt},
      {{{"stored_path", ""}}, "transition_assets", std::nullopt},
      {Json::object(), "sfx_assets", std::nullopt},
      {{{"stored_path", "/lib/boom.wav"}}, "fonts", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc.dump() + " in " + c.collection);
    EXPECT_EQ(_effective_storage_key(c.doc, c.collection), c.key);
  }
}

TEST_F(ClipSourcesTest, AStoredAssetResolvesThroughTheMediaStoreAndTheRefIsTheSamePathInAJob) {
  const std::string url = standin_.serve_bytes("take.mp4", "movie bytes");
  const auto& db = install({{"a1", {{"stored_path", "/srv/ingest/take.mp4"}, {"storage_key", "u/1/take.mp4"}}}},
                           Json::object(), Json::object(), {{"u/1/take.mp4", url}});
  const std::string path = _clip_source_path(asset_clip("c1", "a1"), db);
  EXPECT_EQ(read_whole_file(path), "movie bytes");
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(work_ + "/media"));
  EXPECT_EQ(_clip_source_ref(asset_clip("c1", "a1"), db), path);
  EXPECT_EQ(standin_.media_gets("take.mp4"), 1) << "the second resolution finds the cached file";
}

TEST_F(ClipSourcesTest, TheRefPrefersThePublicAddressAndThePathRestoresFromIt) {
  const std::string url = standin_.serve_bytes("swoosh.mp4", "whoosh");
  const auto& db = install(Json::object(), {{"t1", {{"stored_path", "C:\\lib\\swoosh.mp4"}}}});
  auto storage = std::make_shared<PublicStorage>(std::map<std::string, std::string>{{"transitions/swoosh.mp4", url}});
  services::set_object_storage(storage);

  EXPECT_EQ(_clip_source_ref(asset_clip("c1", "t1"), db), url);
  EXPECT_EQ(standin_.media_gets("swoosh.mp4"), 0) << "ffmpeg reads the address itself";

  // The stored path goes to the media store first, which has no URL for a library key; then the restore.
  const std::string expected = work_ + "/tmp/zq_asset_restore/public_transitions_swoosh.mp4";
  EXPECT_EQ(failure_of<CapsuleAccessError>([&] { _clip_source_path(asset_clip("c1", "t1"), db); }),
            "no media URL for storage key 'transitions/swoosh.mp4'");
  struct NoCopies : services::AssetLibrary {
    std::optional<std::string> ensure_local_file(const std::optional<std::string>&,
                                                 const std::optional<std::string>&) override {
      return std::nullopt;
    }
  };
  services::set_asset_library(std::make_shared<NoCopies>());
  EXPECT_EQ(_clip_source_path(asset_clip("c1", "t1"), db), expected);
  EXPECT_EQ(read_whole_file(expected), "whoosh");
}

TEST_F(ClipSourcesTest, PublicRestoreIsReusedWhileNotEmptyAndLeavesNoPartialFileOnFailure) {
  const std::string ok_url = standin_.serve_bytes("boom.wav", "RIFF boom");
  const std::string gone_url = standin_.base_url() + "/media/gone.wav";  // unknown name: 404
  auto storage = std::make_shared<PublicStorage>(
      std::map<std::string, std::string>{{"sfx/a/boom.wav", ok_url}, {"sfx/gone.wav", gone_url}});
  services::set_object_storage(storage);
  const std::string target = work_ + "/tmp/zq_asset_restore/public_sfx_a_boom.wav";

  EXPECT_EQ(_download_via_public_url("sfx/a/boom.wav"), target);
  EXPECT_EQ(_download_via_public_url("sfx/a/boom.wav"), target);
  EXPECT_EQ(standin_.media_gets("boom.wav"), 1) << "a restored file is reused";
  std::ofstream(target, std::ios::trunc).close();
  EXPECT_EQ(_download_via_public_url("sfx/a/boom.wav"), target);
  EXPECT_EQ(standin_.media_gets("boom.wav"), 2) << "an empty restored file is fetched again";
  EXPECT_EQ(read_whole_file(target), "RIFF boom");

  EXPECT_EQ(_download_via_public_url("sfx/gone.wav"), std::nullopt);
  EXPECT_FALSE(fs::exists(work_ + "/tmp/zq_asset_restore/public_sfx_gone.wav"));
  EXPECT_FALSE(fs::exists(work_ + "/tmp/zq_asset_restore/public_sfx_gone.wav.part"));

  const int lookups = storage->lookups;
  EXPECT_EQ(_download_via_public_url(std::nullopt), std::nullopt);
  EXPECT_EQ(_download_via_public_url(""), std::nullopt);
  EXPECT_EQ(storage->lookups, lookups) << "no key, no lookup";
  EXPECT_EQ(_download_via_public_url("sfx/unlisted.wav"), std::nullopt);
}

TEST_F(ClipSourcesTest, PrefetchResolvesEachDistinctClipOnceAndTheFirstFailureInOrderWins) {
  const std::string a = standin_.serve_bytes("a.mp4", "A");
  const std::string b = standin_.serve_bytes("b.mp4", "B");
  const auto& db = install({{"a", {{"stored_path", "a.mp4"}, {"storage_key", "u/a.mp4"}}},
                            {"b", {{"stored_path", "b.mp4"}, {"storage_key", "u/b.mp4"}}}},
                           Json::object(), Json::object(), {{"u/a.mp4", a}, {"u/b.mp4", b}});
  EXPECT_TRUE(_prefetch_clip_source_paths({}, db).empty());

  // Clip "x" twice: the later one (asset b) stands for it.
  auto paths = _prefetch_clip_source_paths({asset_clip("x", "a"), asset_clip("y", "a"), asset_clip("x", "b")}, db);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(read_whole_file(paths.at("x")), "B");
  EXPECT_EQ(read_whole_file(paths.at("y")), "A");

  // "m" (missing asset) comes before "t" (a text clip) in order, so its error is the one raised.
  EXPECT_EQ(failure_of<RenderError>([&] {
              _prefetch_clip_source_paths({asset_clip("ok", "a"), asset_clip("m", "nope"),
                                           timeline::Clip{.id = "t", .source_kind = "text"}},
                                          db);
            }),
            "No asset found with id 'nope' (referenced by clip 'm')");
}

}  // namespace
}  // namespace kovtan::timeline_render
