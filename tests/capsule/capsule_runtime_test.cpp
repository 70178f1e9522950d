// Installing the offline runtime: the refusal when one of the service's own implementations is active, and
// what each installed replacement answers when the render code looks it up.
#include "capsule/capsule_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/fsutil.h"
#include "common/services.h"
#include "support/service_standin.h"

namespace kovtan::capsule_runtime {
namespace {

namespace fs = std::filesystem;

// Stand-ins for the service's own implementations, which must never be active in the engine.
class RealDatabase : public services::DocumentDatabase {
 public:
  const services::Collection& collection(const std::string&) const override { throw std::logic_error("real"); }
};
class RealOutputStorage : public services::OutputStorage {
 public:
  std::string get_output_path(const std::optional<std::string>&) override { return "/srv/out.mp4"; }
};
class RealGeneratorResolver : public services::GeneratorResolver {
 public:
  Json resolve_generator_for_clip(const Json&) override { return Json::object(); }
};

std::string access_failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const CapsuleAccessError& e) {
    return e.what();
  }
  return "<no CapsuleAccessError>";
}

Json capsule_with(const std::string& timeline_id, const Json& assets, const Json& urls = Json::object()) {
  return Json{{"timeline", {{"_id", timeline_id}, {"tracks", Json::array()}}},
              {"docs", {{"assets", assets}}},
              {"urls", urls}};
}

class CapsuleRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services::reset();
    work_ = fsutil::make_private_dir(fsutil::temp_dir(), "capsule_runtime_test");
  }
  void TearDown() override {
    services::reset();
    fsutil::remove_tree(work_);
  }
  std::string work_;
};

TEST_F(CapsuleRuntimeTest, RefusesWhenARealServiceIsActiveNamingTheFirstAndBuildsNothing) {
  struct Case {
    const char* what;
    std::function<void()> register_real;
    std::string named;
  };
  const std::vector<Case> cases = {
      {"output storage only", [] { services::set_output_storage(std::make_shared<RealOutputStorage>()); },
       "api.storage"},
      {"database and generator resolver",
       [] {
         services::set_generator_resolver(std::make_shared<RealGeneratorResolver>());
         services::set_document_database(std::make_shared<RealDatabase>());
       },
       "api.database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    services::reset();
    c.register_real();
    try {
      install(capsule_with("tl1", Json::object()), work_);
      ADD_FAILURE() << "install should refuse";
    } catch (const CapsuleAccessError&) {
      ADD_FAILURE() << "the refusal is a plain runtime error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.named +
                                           " was installed before capsule_runtime::install — the engine would be "
                                           "talking to real infrastructure");
    }
    EXPECT_FALSE(fs::exists(work_ + "/media")) << "no media store was built";
    EXPECT_EQ(services::segment_cache(), nullptr);
    EXPECT_EQ(services::registered(services::ASSET_LIBRARY), nullptr);
  }
}

TEST_F(CapsuleRuntimeTest, AFailureWhileBuildingInstallsNothing) {
  const std::string blocker = work_ + "/blocker";
  std::ofstream(blocker) << "a file where the cache folder should be";
  struct Case {
    const char* what;
    Json capsule;
    std::optional<std::string> cache_dir;
  };
  const std::vector<Case> cases = {
      {"no timeline", Json{{"docs", Json::object()}}, std::nullopt},
      {"cache folder cannot be made", capsule_with("tl1", Json::object()), blocker + "/media"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    services::reset();
    EXPECT_ANY_THROW(install(c.capsule, work_, c.cache_dir));
    for (std::string_view name : services::SERVICE_NAMES) EXPECT_EQ(services::registered(name), nullptr) << name;
    EXPECT_EQ(services::segment_cache(), nullptr);
  }
}

TEST_F(CapsuleRuntimeTest, InstallsMarkedStandInsForEveryServiceAndPassesItsOwnOnASecondCall) {
  install(capsule_with("tl1", Json::object()), work_);
  for (std::string_view name : services::SERVICE_NAMES) {
    auto impl = services::registered(name);
    ASSERT_NE(impl, nullptr) << name;
    EXPECT_TRUE(impl->capsule_stub()) << name;
  }
  EXPECT_EQ(services::first_real_service(), std::nullopt);
  EXPECT_NO_THROW(install(capsule_with("tl2", Json::object()), work_));
}

TEST_F(CapsuleRuntimeTest, TheDocumentDatabaseAnswersFromTheLatestCapsule) {
  install(capsule_with("tl1", {{"a1", {{"kind", "video"}}}}), work_);
  auto db = services::get_sync_db();
  EXPECT_EQ(services::get_sync_db(), db) << "every caller gets the same database";
  EXPECT_EQ(db->collection("assets").find_one({{"_id", "a1"}}), (Json{{"_id", "a1"}, {"kind", "video"}}));
  EXPECT_EQ((*db)["timelines"].find_one({{"_id", "tl1"}}), (Json{{"_id", "tl1"}, {"tracks", Json::array()}}));
  EXPECT_EQ(access_failure([&] { db->collection("sfx_assets"); }),
            "the render tried to read collection 'sfx_assets', which local renders don't carry");

  install(capsule_with("tl2", {{"b1", {{"kind", "audio"}}}}), work_);
  auto second = services::get_sync_db();
  EXPECT_NE(second, db);
  EXPECT_EQ(second->collection("assets").find_one({{"_id", "a1"}}), std::nullopt);
  EXPECT_EQ(second->collection("assets").find({{"_id", {{"$in", {"b1", "zz"}}}}}).size(), 1u);
}

TEST_F(CapsuleRuntimeTest, StorageAndOutputServicesOfferNothingAndRefuseTransfers) {
  install(capsule_with("tl1", Json::object()), work_);
  auto storage = services::object_storage();
  EXPECT_FALSE(storage->is_configured());
  EXPECT_EQ(storage->get_public_url("media/a.mov"), std::nullopt);
  EXPECT_EQ(storage->get_presigned_download_url("media/a.mov"), std::nullopt);
  EXPECT_EQ(storage->head_object_etag("media/a.mov"), std::nullopt);
  EXPECT_EQ(storage->head_object_size("media/a.mov"), std::nullopt);
  EXPECT_EQ(access_failure([&] { storage->download_file("k", work_ + "/x"); }),
            "direct storage download is not available in local renders");
  EXPECT_EQ(access_failure([&] { storage->upload_file(work_ + "/x", "k", "video/mp4", "immutable"); }),
            "storage upload is not available in local renders");
  EXPECT_EQ(access_failure([&] { services::output_storage()->get_output_path("job-1"); }),
            "server output paths is not available in local renders");
  EXPECT_EQ(access_failure([&] { services::output_storage()->get_output_path(std::nullopt); }),
            "server output paths is not available in local renders");
}

TEST_F(CapsuleRuntimeTest, TheSegmentCacheIsSwitchedOffAndTheGeneratorResolverCopies) {
  install(capsule_with("tl1", Json::object()), work_);
  auto cache = services::segment_cache();
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->get_cached_segment("abc", ".mp4"), std::nullopt);
  EXPECT_FALSE(cache->fetch_cached_segment("abc", work_ + "/seg.mp4", ".mov"));
  EXPECT_TRUE(cache->put_cached_segment("abc", work_ + "/seg.mp4", ".mp4", "video/mp4").is_null());
  EXPECT_FALSE(fs::exists(work_ + "/seg.mp4"));

  auto resolver = services::generator_resolver();
  EXPECT_EQ(resolver->resolve_generator_for_clip(nullptr), Json::object());
  EXPECT_EQ(resolver->resolve_generator_for_clip(Json::object()), Json::object());
  Json generator = {{"type", "caption"}, {"text", "Hello"}, {"style", {{"size", 48}}}};
  EXPECT_EQ(resolver->resolve_generator_for_clip(generator), generator);
}

TEST_F(CapsuleRuntimeTest, TheAssetLibraryResolvesThroughTheReturnedMediaStore) {
  testing::ServiceStandin standin;
  std::string url = standin.serve_bytes("a.mov", "movie");
  std::string mine = work_ + "/mine.wav";
  std::ofstream(mine) << "The quick brown fox jumps over the lazy dog";
  Json capsule = capsule_with(
      "tl1",
      {{"a1", {{"storage_key", "media/a.mov"}}},
       {"a2", {{"storage_key", "media/b.wav"}, {"content_etag", "9e107d9d372bb6826bd81d3542a419d6"}}}},
      {{"media/a.mov", url}});
  auto store = install(capsule, work_, work_ + "/cache", {{"a2", mine}});
  auto library = services::asset_library();

  EXPECT_EQ(library->ensure_local_file("uploads/a.mov", ""), std::nullopt);
  EXPECT_EQ(library->ensure_local_file("uploads/a.mov", std::nullopt), std::nullopt);
  EXPECT_TRUE(standin.requests().empty()) << "no key, no store";

  std::string got = library->ensure_local_file(std::nullopt, "media/a.mov").value();
  EXPECT_EQ(got, store->path_for("media/a.mov"));
  EXPECT_EQ(fs::path(got).parent_path(), fs::path(work_ + "/cache"));
  EXPECT_EQ(fs::path(got).extension(), ".mov") << "named after the key when there is no stored path";
  EXPECT_EQ(library->ensure_local_file("uploads/b.wav", "media/b.wav"), mine);
  EXPECT_EQ(access_failure([&] { library->ensure_local_file("uploads/c.mov", "media/c.mov"); }),
            "no media URL for storage key 'media/c.mov'");
}

}  // namespace
}  // namespace kovtan::capsule_runtime
