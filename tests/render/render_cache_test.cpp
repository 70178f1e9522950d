// The segment cache against an object storage registered in the process's service registry.
#include "render/render_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/services.h"

namespace kovtan::render_cache {
namespace {
namespace fs = std::filesystem;

const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// An in-memory bucket that keeps what it is asked, in order ("head <key>", "download <key>", ...).
class MemoryStorage : public services::ObjectStorage {
 public:
  std::string base_url = "https://cdn.example.test";
  std::map<std::string, std::string> objects;
  Json download_result_override = nullptr;  // replaces {"success": true} when set
  Json upload_result = Json{{"success", true}, {"key", "stored"}};
  std::vector<std::string> calls;
  std::vector<Json> uploads;

  bool is_configured() override { return true; }
  std::string public_base_url() override { return base_url; }
  std::string cache_control_immutable() override { return "public, max-age=31536000, immutable"; }
  std::optional<std::string> get_public_url(const std::string& key) override {
    calls.push_back("public_url " + key);
    return base_url + "/" + key;
  }
  std::optional<std::string> get_presigned_download_url(const std::string&) override { return std::nullopt; }
  std::optional<std::string> head_object_etag(const std::string& key) override {
    calls.push_back("head " + key);
    if (!objects.count(key)) return std::nullopt;
    return "\"etag-" + key + "\"";
  }
  std::optional<int64_t> head_object_size(const std::string&) override { return std::nullopt; }
  Json download_file(const std::string& key, const std::string& local_path) override {
    calls.push_back("download " + key);
    std::ofstream(local_path, std::ios::binary) << objects.at(key);
    return download_result_override.is_null() ? Json{{"success", true}} : download_result_override;
  }
  Json upload_file(const std::string& local_path, const std::string& key, const std::string& content_type,
                   const std::string& cache_control) override {
    calls.push_back("upload " + key);
    uploads.push_back({{"local_path", local_path}, {"key", key}, {"content_type", content_type},
                       {"cache_control", cache_control}});
    return upload_result;
  }
};

class SegmentCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services::reset();
    storage_ = std::make_shared<MemoryStorage>();
    services::set_object_storage(storage_);
    dir_ = fs::temp_directory_path() / ("render_cache_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    services::reset();
    fs::remove_all(dir_);
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::shared_ptr<MemoryStorage> storage_;
  fs::path dir_;
};

TEST(SegmentCacheKey, CarriesThePipelineVersionTheHashAndOneDot) {
  struct Case {
    std::string ext, key;
  } cases[] = {
      {"mp4", "render-cache/v6/" + kHash + ".mp4"},
      {".mp4", "render-cache/v6/" + kHash + ".mp4"},
      {".mov", "render-cache/v6/" + kHash + ".mov"},
      {"", "render-cache/v6/" + kHash + "."},
  };
  for (const auto& c : cases) EXPECT_EQ(_cache_key(kHash, c.ext), c.key) << c.ext;
}

TEST_F(SegmentCacheTest, LookupAnswersThePublicAddressOnlyForAStoredSegment) {
  const std::string key = "render-cache/v6/" + kHash + ".mov";
  EXPECT_EQ(get_cached_segment(kHash, ".mov"), std::nullopt);
  EXPECT_EQ(storage_->calls, std::vector<std::string>{"head " + key});

  storage_->objects[key] = "segment";
  storage_->calls.clear();
  EXPECT_EQ(get_cached_segment(kHash, ".mov"), "https://cdn.example.test/" + key);
  EXPECT_EQ(storage_->calls, (std::vector<std::string>{"head " + key, "public_url " + key}));
}

TEST_F(SegmentCacheTest, WithoutAPublicBaseTheLookupAsksNothingButTheFetchStillDownloads) {
  const std::string key = "render-cache/v6/" + kHash + ".mp4";
  storage_->objects[key] = "stored bytes";
  storage_->base_url = "";
  EXPECT_EQ(get_cached_segment(kHash), std::nullopt);
  EXPECT_TRUE(storage_->calls.empty());

  const fs::path local = dir_ / "base_clip_0_cached.mp4";
  EXPECT_TRUE(fetch_cached_segment(kHash, local.string()));
  EXPECT_EQ(storage_->calls, (std::vector<std::string>{"head " + key, "download " + key}));
  EXPECT_EQ(read(local), "stored bytes");
}

TEST_F(SegmentCacheTest, FetchIsFalseWhenNothingIsStoredOrTheDownloadDoesNotSaySuccess) {
  const std::string key = "render-cache/v6/" + kHash + ".mp4";
  const fs::path local = dir_ / "clip.mp4";
  EXPECT_FALSE(fetch_cached_segment(kHash, local.string(), ".mp4"));
  EXPECT_EQ(storage_->calls, std::vector<std::string>{"head " + key});  // no download tried
  EXPECT_FALSE(fs::exists(local));

  storage_->objects[key] = "x";
  for (Json result : {Json{{"error", "boom"}}, Json{{"success", false}}, Json{{"success", nullptr}},
                      Json{{"success", ""}}}) {
    storage_->download_result_override = result;
    EXPECT_FALSE(fetch_cached_segment(kHash, local.string(), ".mp4")) << json::dumps(result);
  }
}

TEST_F(SegmentCacheTest, StoreUploadsUnderTheKeyAndHandsBackTheUploadResult) {
  const std::string key = "render-cache/v6/" + kHash + ".mov";
  storage_->objects[key] = "already there";
  for (Json result : {Json{{"success", true}, {"key", key}}, Json{{"success", false}, {"error", "quota"}}}) {
    storage_->upload_result = result;
    storage_->calls.clear();
    EXPECT_EQ(put_cached_segment(kHash, "/work/seg.mov", ".mov", "video/quicktime"), result);
    // Uploaded again even though a segment is stored: no existence check first.
    EXPECT_EQ(storage_->calls, std::vector<std::string>{"upload " + key});
  }
  EXPECT_EQ(storage_->uploads.back(), (Json{{"local_path", "/work/seg.mov"},
                                            {"key", key},
                                            {"content_type", "video/quicktime"},
                                            {"cache_control", "public, max-age=31536000, immutable"}}));
  put_cached_segment(kHash, "/work/seg.mp4");
  EXPECT_EQ(storage_->uploads.back()["key"], "render-cache/v6/" + kHash + ".mp4");
  EXPECT_EQ(storage_->uploads.back()["content_type"], "video/mp4");
}

TEST_F(SegmentCacheTest, StorageFailuresReachTheCaller) {
  services::set_object_storage(nullptr);
  EXPECT_THROW(get_cached_segment(kHash), kovtan::Error);
  EXPECT_THROW(fetch_cached_segment(kHash, (dir_ / "x.mp4").string()), kovtan::Error);
  EXPECT_THROW(put_cached_segment(kHash, (dir_ / "x.mp4").string()), kovtan::Error);
}

// A cache put into the registry answers instead of the storage, even when installed after the first call.
class RecordingCache : public services::SegmentCache {
 public:
  std::vector<std::string> calls;
  std::optional<std::string> get_cached_segment(const std::string& h, const std::string& ext) override {
    calls.push_back("get " + h + ext);
    return std::nullopt;
  }
  bool fetch_cached_segment(const std::string& h, const std::string& path, const std::string& ext) override {
    calls.push_back("fetch " + h + ext + " " + path);
    return false;
  }
  Json put_cached_segment(const std::string& h, const std::string& path, const std::string& ext,
                          const std::string& type) override {
    calls.push_back("put " + h + ext + " " + path + " " + type);
    return nullptr;
  }
};

TEST_F(SegmentCacheTest, AnInstalledReplacementAnswersAndTheStorageIsNeverAsked) {
  storage_->objects["render-cache/v6/" + kHash + ".mp4"] = "x";
  EXPECT_TRUE(get_cached_segment(kHash).has_value());
  auto cache = std::make_shared<RecordingCache>();
  services::set_segment_cache(cache);
  storage_->calls.clear();
  EXPECT_EQ(get_cached_segment("h"), std::nullopt);
  EXPECT_FALSE(fetch_cached_segment("h", "/tmp/a.mp4"));
  EXPECT_EQ(put_cached_segment("h", "/tmp/a.mov", ".mov", "video/quicktime"), Json(nullptr));
  EXPECT_EQ(cache->calls, (std::vector<std::string>{"get h.mp4", "fetch h.mp4 /tmp/a.mp4",
                                                    "put h.mov /tmp/a.mov video/quicktime"}));
  EXPECT_TRUE(storage_->calls.empty());
}

}  // namespace
}  // namespace kovtan::render_cache
