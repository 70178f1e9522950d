// Deliveries across volumes with something planted at the name a part file once had beside the output
// ("<output>.kovtan-part"): the work folder lies on a memory file system (/dev/shm), the output folder on the
// build's disk, so the finished file is copied into the job's own part file before it is renamed into place.
// The planted thing, a link above all, is never opened, written through or removed (it may be another job's):
// the link's target keeps its bytes, a named pipe holds nothing up, the output is a regular file with the
// bytes the job reported, and the job's own part file is gone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "common/digest.h"
#include "support/capsule_factory.h"
#include "support/cutout_fixtures.h"
#include "support/engine_runner.h"
#include "support/render_job_harness.h"

namespace kovtan::testing {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class PlantedAtThePartName : public RenderJobHarness {
 protected:
  void SetUp() override {
    RenderJobHarness::SetUp();
    shm_work_ = fs::path("/dev/shm") / ("kovtan-e2e-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(shm_work_);
    std::error_code ec;
    fs::create_directories(shm_work_, ec);
    struct stat shm {}, disk {};
    if (ec || ::stat(shm_work_.c_str(), &shm) != 0 || ::stat(dir_.c_str(), &disk) != 0 || shm.st_dev == disk.st_dev)
      GTEST_SKIP() << "no second volume for the work folder at /dev/shm";
  }
  void TearDown() override {
    fs::remove_all(shm_work_);
    RenderJobHarness::TearDown();
  }

  // What a planting leaves to check afterwards.
  struct Planted {
    const char* what;
    std::function<void(const fs::path& part)> plant;
  };
  std::vector<Planted> plantings() {
    victim_ = dir_ / "victim.txt";
    victim_dir_ = dir_ / "victim-folder";
    return {
        {"a link to a file of the user's", [&](const fs::path& part) { fs::create_symlink(victim_, part); }},
        {"a link to a folder", [&](const fs::path& part) { fs::create_directory_symlink(victim_dir_, part); }},
        {"a link to nowhere", [&](const fs::path& part) { fs::create_symlink(dir_ / "nowhere.bin", part); }},
        {"a named pipe", [&](const fs::path& part) { ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0); }},
    };
  }
  void make_victims() {
    fs::remove_all(victim_dir_);
    fs::create_directories(victim_dir_);
    std::ofstream(victim_, std::ios::binary) << "the user's own file";
    std::ofstream(victim_dir_ / "notes.txt", std::ios::binary) << "mine";
  }
  void expect_victims_untouched() {
    EXPECT_EQ(read_file(victim_), "the user's own file");
    EXPECT_EQ(names_in(victim_dir_), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(read_file(victim_dir_ / "notes.txt"), "mine");
    EXPECT_FALSE(fs::exists(dir_ / "nowhere.bin"));
  }
  // The last event is done, naming `output` with its digest and size; the output is a regular file.
  void expect_delivered(const EngineRun& out, const fs::path& output) {
    ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
    const Json done = out.events().back();
    EXPECT_EQ(done["event"], "done");
    EXPECT_EQ(done["output_path"], output.string());
    EXPECT_TRUE(regular_file(output)) << "the output is a file of its own, not a link";
    EXPECT_EQ(done["sha256"], digest::sha256_hex(read_file(output)));
    EXPECT_EQ(done["bytes"], static_cast<long long>(fs::file_size(output)));
    const std::string planted = output.filename().string() + ".kovtan-part";
    for (const std::string& name : names_in(output.parent_path())) {
      const bool a_part = name.size() > 12 && name.compare(name.size() - 12, 12, ".kovtan-part") == 0;
      EXPECT_TRUE(!a_part || name == planted) << "a part file of the job is left: " << name;
    }
    std::error_code ec;
    EXPECT_TRUE(fs::exists(fs::symlink_status(output.string() + ".kovtan-part", ec))) << "the planted name went";
  }

  fs::path shm_work_, victim_, victim_dir_;
};

TEST_F(PlantedAtThePartName, TheRenderReplacesItAndNeverWritesThroughIt) {
  const Json p = payload_with_media(one_clip_timeline(1.0));
  // Both deliveries share one step; the cutout below meets every planting, the render the two worst.
  const std::vector<Planted> all = plantings();
  for (const Planted& planted : {all.front(), all.back()}) {
    SCOPED_TRACE(planted.what);
    make_victims();
    fs::create_directories(output_.parent_path());
    planted.plant(output_.string() + ".kovtan-part");
    const EngineRun out = run(request(p, {{"work_root", shm_work_.string()}}), 120);
    expect_delivered(out, output_);
    expect_victims_untouched();
    EXPECT_TRUE(names_in(shm_work_).empty());
    fs::remove(output_);
    fs::remove(output_.string() + ".kovtan-part");
  }
}

TEST_F(PlantedAtThePartName, TheCutoutReplacesItAndNeverWritesThroughIt) {
  const std::string video = two_red_squares_video();
  Json p = base_payload("cutout", standin_.base_url());
  p["cutout"] = {{"result_asset_id", "res-1"}, {"source_asset_id", "a1"}, {"width", 64},  {"height", 36},
                 {"fps", 10},                  {"in_point_s", 0},         {"out_point_s", 1}};
  p["docs"] = {{"assets", {{"a1", {{"_id", "a1"}, {"storage_key", "uploads/a1.mp4"},
                                   {"size_bytes", static_cast<long long>(fs::file_size(video))}}}}}};
  p["urls"] = {{"uploads/a1.mp4", standin_.serve_file("a1.mp4", video)}};
  const fs::path out_dir = dir_ / "cutouts";
  const fs::path output = out_dir / "res-1.webm";
  for (const Planted& planted : plantings()) {
    SCOPED_TRACE(planted.what);
    make_victims();
    fs::create_directories(out_dir);
    planted.plant(output.string() + ".kovtan-part");
    EngineRunOptions opts;
    opts.stdin_text =
        json::dumps(job_request(p, {{"output_dir", out_dir.string()}, {"work_root", shm_work_.string()}})) + "\n";
    opts.env = {{"KOVTAN_ENGINE_DEV_VERIFY_KEY", dev_verify_key_b64()}, {"KOVTAN_MODELS_DIR", cutout_models_dir()}};
    opts.timeout_s = 120;
    const EngineRun out = run_engine({"cutout"}, opts);
    expect_delivered(out, output);
    expect_victims_untouched();
    EXPECT_TRUE(names_in(shm_work_).empty());
    fs::remove(output);
    fs::remove(output.string() + ".kovtan-part");
  }
}

}  // namespace
}  // namespace kovtan::testing
