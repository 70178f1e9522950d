// A request whose local_files is present but no map of asset ids to paths, given to each of the four job
// commands of the real kovtan-engine: none may take it for "no copies" and go on; each ends with its own
// failure, posts it where it has a session, and leaves no work folder and no output behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/capsule_factory.h"
#include "support/engine_runner.h"
#include "support/render_job_harness.h"
#include "support/service_standin.h"
#include "support/test_paths.h"

namespace kovtan::testing {
namespace {

namespace fs = std::filesystem;

const std::string kMalformed = "local_files must be a map of asset ids to file paths";

class MalformedLocalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(binary_dir()) / "e2e-local-files";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    standin_.script(kTicket + "heartbeat", {Reply(200)});
  }
  void TearDown() override { fs::remove_all(dir_); }

  Json asset_docs() const {
    return {{"assets", {{"a1", {{"_id", "a1"}, {"storage_key", "uploads/a1.mp4"}, {"stored_path", "a1.mp4"},
                                {"size_bytes", 1000}}}}}};
  }

  ServiceStandin standin_;
  fs::path dir_;
};

TEST_F(MalformedLocalFiles, EveryJobCommandFailsItsOwnWay) {
  const std::string work = (dir_ / "work").string();
  Json render = base_payload("render", standin_.base_url());
  render["timeline"] = {{"_id", "tl"}, {"width", 320}, {"height", 180}, {"fps", 30}, {"tracks", Json::array()}};
  render["docs"] = asset_docs();
  Json cutout = base_payload("cutout", standin_.base_url());
  cutout["cutout"] = {{"result_asset_id", "res-1"}, {"source_asset_id", "a1"}, {"width", 320}, {"height", 180},
                      {"fps", 30}, {"in_point_s", 0}, {"out_point_s", 1}};
  cutout["docs"] = asset_docs();
  Json track = base_payload("track", standin_.base_url());
  track["track"] = {{"track_id", 5}, {"spec", {{"seed_box_norm", {0.4, 0.4, 0.2, 0.2}}}}, {"source_asset_id", "a1"}};
  track["docs"] = asset_docs();
  Json analyze = base_payload("analyze", standin_.base_url());
  analyze["analyze"] = {{"asset_id", "a1"}};

  struct Command {
    const char* word;
    Json payload;
    Json request_extra;
    const char* code;
    bool has_session;  // reached the service, so the failure is posted to it as well
  };
  const std::vector<Command> commands = {
      {"render", render, {{"output_path", (dir_ / "out" / "render.mp4").string()}, {"work_root", work},
                          {"hardware_encode", false}}, "render_failed", true},
      {"cutout", cutout, {{"output_dir", (dir_ / "out").string()}, {"work_root", work}}, "cutout_failed", true},
      {"track", track, {{"work_root", work}}, "track_failed", true},
      // The analysis reads local_files with the rest of its request, before any session.
      {"analyze", analyze, Json::object(), "invalid_capsule", false},
  };
  const std::vector<Json> malformed = {Json::array({"/Users/me/a1.mp4"}), Json("/Users/me/a1.mp4"), Json(7)};
  for (const Command& c : commands) {
    for (const Json& value : malformed) {
      SCOPED_TRACE(std::string(c.word) + " with local_files " + json::dumps(value));
      const std::size_t fails_before = standin_.requests_to(kTicket + "fail").size();
      const std::size_t requests_before = standin_.requests().size();
      Json extra = c.request_extra;
      extra["local_files"] = value;
      EngineRunOptions opts;
      opts.stdin_text = json::dumps(job_request(c.payload, extra)) + "\n";
      opts.env["KOVTAN_ENGINE_DEV_VERIFY_KEY"] = dev_verify_key_b64();
      const EngineRun out = run_engine({c.word}, opts);
      EXPECT_EQ(out.exit_code, 1) << out.out << out.err;
      ASSERT_FALSE(out.events().empty()) << out.err;
      EXPECT_EQ(out.events().back(), (Json{{"event", "error"}, {"code", c.code}, {"message", kMalformed}}));
      const auto fails = standin_.requests_to(kTicket + "fail");
      if (c.has_session) {
        ASSERT_EQ(fails.size(), fails_before + 1);
        EXPECT_EQ(fails.back().json(), (Json{{"error", kMalformed}}));
      } else {
        EXPECT_EQ(fails.size(), fails_before);
        EXPECT_EQ(standin_.requests().size(), requests_before);
      }
      EXPECT_TRUE(names_in(work).empty()) << "a work folder was left";
      EXPECT_TRUE(names_in(dir_ / "out").empty()) << "an output was left";
    }
  }
}

}  // namespace
}  // namespace kovtan::testing
