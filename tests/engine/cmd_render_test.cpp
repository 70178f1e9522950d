// The render driver's readings of its request and capsule: the cache limit, the user's own copies, and the
// bytes still to download that the disk check weighs.
#include "engine/cmd_render.h"
#include "engine/job_steps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "capsule/media_store.h"
#include "common/errors.h"

namespace kovtan::engine_main {
namespace {
namespace fs = std::filesystem;

TEST(RenderRequest, CacheLimitIsAWholeNumberOfBytesWithATwentyGigabyteDefault) {
  struct Case {
    Json request;
    long long bytes;
  } cases[] = {
      {Json::object(), 21474836480LL},
      {{{"cache_max_bytes", nullptr}}, 21474836480LL},
      {{{"cache_max_bytes", 0}}, 21474836480LL},
      {{{"cache_max_bytes", ""}}, 21474836480LL},
      {{{"cache_max_bytes", 1073741824}}, 1073741824LL},
      {{{"cache_max_bytes", 1.9}}, 1},
      {{{"cache_max_bytes", -2.7}}, -2},
      {{{"cache_max_bytes", "5000"}}, 5000},
  };
  for (const auto& c : cases) EXPECT_EQ(_cache_max_bytes(c.request), c.bytes) << json::dumps(c.request);
  for (Json bad : {Json("lots"), Json("1.5"), Json::array({1}), Json{{"n", 1}}}) {
    EXPECT_THROW(_cache_max_bytes(Json{{"cache_max_bytes", bad}}), Error) << json::dumps(bad);
  }
}

TEST(RenderRequest, LocalFilesDropEntriesWithoutAPath) {
  Json request = {{"local_files", {{"a1", "/Users/me/a.mov"}, {"a2", ""}, {"a3", nullptr}, {"a4", 7}}}};
  EXPECT_EQ(_local_files(request), (capsule_runtime::KeyMap{{"a1", "/Users/me/a.mov"}, {"a4", "7"}}));
  EXPECT_TRUE(_local_files(Json{{"local_files", nullptr}}).empty());
  EXPECT_TRUE(_local_files(Json::object()).empty());
}

TEST(RenderRequest, LocalFilesThatAreNoMapAreRefusedUnlessTheyReadAsFalse) {
  for (const Json& nothing : {Json(false), Json(0), Json(""), Json::array(), Json::object()}) {
    EXPECT_TRUE(_local_files(Json{{"local_files", nothing}}).empty()) << json::dumps(nothing);
  }
  for (const Json& malformed : {Json::array({"/Users/me/a.mov"}), Json("/Users/me/a.mov"), Json(7), Json(true)}) {
    try {
      _local_files(Json{{"local_files", malformed}});
      ADD_FAILURE() << "accepted " << json::dumps(malformed);
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "local_files must be a map of asset ids to file paths");
    }
  }
}

TEST(RenderDownloadNeed, CountsEveryDocumentWhoseMediaIsNeitherCachedNorTheUsersOwn) {
  const fs::path media = fs::temp_directory_path() / ("cmd_render_test_" + std::to_string(::getpid()));
  fs::remove_all(media);
  capsule_runtime::MediaStore store(media.string(), {}, {{"k/cached.mp4", std::nullopt}},
                                    {{"k/mine.mov", "/Users/me/mine.mov"}});
  std::ofstream(store.path_for("k/cached.mp4", std::string("cached.mp4"))) << "x";

  Json capsule = {{"docs",
                   {{"assets",
                     {{"cached", {{"storage_key", "k/cached.mp4"}, {"stored_path", "cached.mp4"}, {"size_bytes", 100}}},
                      {"mine", {{"storage_key", "k/mine.mov"}, {"size_bytes", 200}}},
                      {"remote", {{"storage_key", "k/remote.mp4"}, {"size_bytes", 1000}}},
                      {"no_size", {{"storage_key", "k/nosize.mp4"}}},
                      {"no_key", {{"storage_key", ""}, {"size_bytes", 50000}}},
                      {"text_size", {{"storage_key", "k/t.mp4"}, {"size_bytes", "30"}}}}},
                    {"sfx_assets", {{"shared", {{"storage_key", "k/remote.mp4"}, {"size_bytes", 1000}}}}}}}};
  // Two documents with one key both count: the need is summed per document.
  EXPECT_EQ(_download_need(capsule, store), 1000 + 30 + 1000);
  EXPECT_EQ(_download_need(Json{{"docs", nullptr}}, store), 0);
  EXPECT_EQ(_download_need(Json::object(), store), 0);
  fs::remove_all(media);
}

}  // namespace
}  // namespace kovtan::engine_main
