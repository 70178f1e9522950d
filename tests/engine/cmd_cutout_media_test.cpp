// The cutout driver in this process, on a manual clock: which result asset ids and job fields it takes, the
// pace of its progress events, and the completion post's retries and refusals. The real segmenter and
// detector (generated networks), ffmpeg and the loopback stand-in of the service do the work.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json_text.h"
#include "engine/engine_main.h"
#include "engine/events.h"
#include "engine/job_support.h"
#include "support/build_cache.h"
#include "support/capsule_factory.h"
#include "support/cutout_fixtures.h"
#include "support/event_capture.h"
#include "support/fake_tools.h"
#include "support/file_bytes.h"
#include "support/job_events.h"
#include "support/recording_clock.h"
#include "support/service_standin.h"
#include "support/test_paths.h"

namespace kovtan::engine_main {
namespace {

namespace fs = std::filesystem;
using kovtan::testing::error_event;
using kovtan::testing::kTicket;
using kovtan::testing::RecordingClock;
using kovtan::testing::Reply;

const char* kInvalid = "capsule carries an invalid cutout request";

class CutoutInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kovtan::testing::make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp/cutout-in-process");
    capture_ = std::make_unique<kovtan::testing::EventCapture>(dir_ + "/events.jsonl");
    set_clock(clock_);
    standin_.script(kTicket + "heartbeat", {Reply(200)});
    video_ = kovtan::testing::two_red_squares_video();
  }
  void TearDown() override {
    set_clock(nullptr);
    capture_.reset();
    fs::remove_all(dir_);
  }

  // A small, quick job: 64 × 36 at 10 fps over 0.3 s of the source.
  Json payload(const Json& result_asset_id = "ab-12") {
    Json p = kovtan::testing::base_payload("cutout", standin_.base_url());
    p["cutout"] = {{"result_asset_id", result_asset_id}, {"source_asset_id", "a1"}, {"width", 64}, {"height", 36},
                   {"fps", 10}, {"in_point_s", 0.5}, {"out_point_s", 0.8}};
    p["docs"] = {{"assets", {{"a1", {{"_id", "a1"}, {"storage_key", "uploads/a1.mp4"},
                                     {"size_bytes", static_cast<long long>(fs::file_size(video_))}}}}}};
    p["urls"] = {{"uploads/a1.mp4", standin_.serve_file("a1.mp4", video_)}};
    return p;
  }
  std::string out_dir() const { return dir_ + "/out"; }
  int run(const Json& p, const Json& extra = Json::object()) {
    capture_->clear();
    Json fields = {{"output_dir", out_dir()}, {"work_root", dir_ + "/work"}, {"cache_dir", dir_ + "/cache"}};
    for (const auto& [k, v] : extra.items()) fields[k] = v;
    return cmd_cutout(kovtan::testing::job_request(p, fields));
  }
  std::vector<Json> events() { return capture_->events(); }
  bool work_left() {
    std::error_code ec;
    return fs::exists(dir_ + "/work", ec) && !fs::is_empty(dir_ + "/work", ec);
  }

  kovtan::testing::ScopedEnv models_{"KOVTAN_MODELS_DIR", kovtan::testing::cutout_models_dir()};
  kovtan::testing::ScopedEnv verify_key_{"KOVTAN_ENGINE_DEV_VERIFY_KEY", kovtan::testing::dev_verify_key_b64()};
  kovtan::testing::ServiceStandin standin_;
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  std::unique_ptr<kovtan::testing::EventCapture> capture_;
  std::string dir_, video_;
};

TEST_F(CutoutInProcess, ResultAssetIds) {
  struct Case {
    Json id;
    std::string file;  // "" when refused
  };
  const std::vector<Case> cases = {
      {"ab-12", "ab-12.webm"}, {"日本語1", "日本語1.webm"}, {123, "123.webm"},
      {"", ""}, {"--", ""}, {"a/b", ""}, {"a.b", ""}, {"a b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.dump());
    const size_t heartbeats = standin_.requests_to(kTicket + "heartbeat").size();
    const int code = run(payload(c.id));
    if (c.file.empty()) {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(events(), std::vector<Json>{error_event("invalid_capsule", kInvalid)});
      EXPECT_EQ(standin_.requests_to(kTicket + "heartbeat").size(), heartbeats);  // the service never heard
    } else {
      EXPECT_EQ(code, 0);
      const Json done = events().back();
      EXPECT_EQ(done["event"], "done");
      EXPECT_EQ(done["asset_id"], json_text::value_text(c.id));
      EXPECT_EQ(done["output_path"], out_dir() + "/" + c.file);
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(out_dir())) names.push_back(e.path().filename().string());
      EXPECT_EQ(names, std::vector<std::string>{c.file});  // no part file beside it
      fs::remove_all(out_dir());
    }
    EXPECT_FALSE(work_left());
  }
}

TEST_F(CutoutInProcess, RequestAndCapsuleChecks) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    Json extra;
    Json event;
  };
  const Json bad_dir = error_event("bad_request", "output_dir must be an absolute path");
  const std::vector<Case> cases = {
      {"relative output_dir", [](Json&) {}, {{"output_dir", "out"}}, bad_dir},
      {"empty output_dir", [](Json&) {}, {{"output_dir", ""}}, bad_dir},
      {"another kind", [](Json& p) { p["kind"] = "render"; }, {}, error_event("invalid_capsule", "capsule is not for a cutout")},
      {"no cutout section", [](Json& p) { p.erase("cutout"); }, {}, error_event("invalid_capsule", "'cutout'")},
      {"no ticket", [](Json& p) { p.erase("ticket_id"); }, {}, error_event("invalid_capsule", "'ticket_id'")},
      {"empty range", [](Json& p) { p["cutout"]["out_point_s"] = 0.5; }, {}, error_event("invalid_capsule", kInvalid)},
      {"fps 0", [](Json& p) { p["cutout"]["fps"] = 0; }, {}, error_event("invalid_capsule", kInvalid)},
      {"width 0", [](Json& p) { p["cutout"]["width"] = 0; }, {}, error_event("invalid_capsule", kInvalid)},
      {"endless out point", [](Json& p) { p["cutout"]["out_point_s"] = "inf"; }, {}, error_event("invalid_capsule", kInvalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json p = payload();
    c.change(p);
    EXPECT_EQ(run(p, c.extra), 1);
    EXPECT_EQ(events(), std::vector<Json>{c.event});
  }
  EXPECT_TRUE(standin_.requests_to(kTicket + "heartbeat").empty());  // none of them reached the service
}

TEST_F(CutoutInProcess, FirstProgressComesWithTheFirstFrame) {
  // 250 frames: 16 × 16 at 250 fps over one second.
  Json p = payload();
  p["cutout"]["width"] = 16;
  p["cutout"]["height"] = 16;
  p["cutout"]["fps"] = 250;
  p["cutout"]["in_point_s"] = 0.5;
  p["cutout"]["out_point_s"] = 1.5;
  ASSERT_EQ(run(p), 0);
  std::vector<double> pcts;
  for (const Json& e : events()) {
    if (e["event"] == "progress") pcts.push_back(e["pct"].get<double>());
  }
  ASSERT_GE(pcts.size(), 2u);
  EXPECT_EQ(pcts.front(), 0.4);
  EXPECT_EQ(pcts.back(), 100.0);
  for (size_t i = 1; i < pcts.size(); ++i) EXPECT_GE(pcts[i] - pcts[i - 1], 1.0) << pcts[i];
  EXPECT_EQ(pcts[1], 1.6);  // 0.8 and 1.2 add less than a point
}

TEST_F(CutoutInProcess, CompletionPostRetriesAndRefusals) {
  const std::string offline = "Couldn't reach Kovtan to save the cutout \u2014 check your connection and try again";
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::vector<double> waits;
    size_t posts;
    int exit_code;
    Json last_event;  // null: done
  };
  const std::vector<Case> cases = {
      {"unavailable three times, then accepted", {Reply(503), Reply(503), Reply(503), Reply(200)}, {2, 4, 6}, 4, 0,
       nullptr},
      {"timed out and rate limited are retried", {Reply(408), Reply(429), Reply(200)}, {2, 4}, 3, 0, nullptr},
      {"unavailable four times", {Reply(503)}, {2, 4, 6}, 4, 1, error_event("offline", offline)},
      {"refused", {Reply(401)}, {}, 1, 1, error_event("session_ended", "This cutout was cancelled or has expired")},
  };
  const std::string earlier_bytes = "the user's earlier cutout";
  for (const Case& c : cases) {
    for (const bool earlier : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (earlier ? ", over an earlier file" : ""));
      if (earlier) {
        fs::create_directories(out_dir());
        std::ofstream(out_dir() + "/ab-12.webm", std::ios::binary) << earlier_bytes;
      }
      standin_.script(kTicket + "cutout-complete", c.replies);
      clock_ = std::make_shared<RecordingClock>();
      set_clock(clock_);
      const size_t posts_before = standin_.requests_to(kTicket + "cutout-complete").size();
      EXPECT_EQ(run(payload()), c.exit_code);
      EXPECT_EQ(clock_->sleeps(), c.waits);
      const auto posts = standin_.requests_to(kTicket + "cutout-complete");
      EXPECT_EQ(posts.size() - posts_before, c.posts);
      EXPECT_EQ(posts.back().json()["frame_count"], 3);
      const Json last = events().back();
      if (c.last_event.is_null()) {
        EXPECT_EQ(last["event"], "done");
        EXPECT_TRUE(fs::exists(out_dir() + "/ab-12.webm"));
        EXPECT_NE(kovtan::testing::read_whole_file(out_dir() + "/ab-12.webm"), earlier_bytes);
      } else {
        EXPECT_EQ(last, c.last_event);
        // The new result goes; a file that was at the path before the job is back byte for byte.
        EXPECT_EQ(fs::exists(out_dir() + "/ab-12.webm"), earlier);
        if (earlier) {
          EXPECT_EQ(kovtan::testing::read_whole_file(out_dir() + "/ab-12.webm"), earlier_bytes);
        }
      }
      std::vector<std::string> names;
      if (fs::exists(out_dir()))
        for (const auto& e : fs::directory_iterator(out_dir())) names.push_back(e.path().filename().string());
      EXPECT_LE(names.size(), 1u) << "a part or kept file is left beside the output";
      EXPECT_TRUE(standin_.requests_to(kTicket + "fail").empty());
      EXPECT_FALSE(work_left());
      fs::remove_all(out_dir());
    }
  }
}

TEST_F(CutoutInProcess, DiskCheckNeedsAndShortage) {
  const long long size = static_cast<long long>(fs::file_size(video_));
  const long long estimate = estimate_output_bytes(0.3, 64, 36, 10);
  struct Case {
    const char* name;
    Json local_files;
    long long download;
  };
  const std::vector<Case> cases = {
      {"the source to download", Json::object(), size},
      {"the user's own copy on offer", {{"a1", video_}}, 0},
      {"an entry without a path is ignored", {{"a1", ""}}, size},
  };
  EngineContext& ctx = em();
  const auto real_check = ctx.check_disk_space;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DiskNeed> needs;
    ctx.check_disk_space = [&needs](const std::vector<DiskNeed>& n) -> std::optional<std::string> {
      needs = n;
      return "There isn't enough free space for this export on the disk";
    };
    EXPECT_EQ(run(payload(), {{"local_files", c.local_files}}), 1);
    ctx.check_disk_space = real_check;
    ASSERT_EQ(needs.size(), 3u);
    EXPECT_EQ(needs[0], (DiskNeed{dir_ + "/cache", c.download}));
    EXPECT_EQ(needs[1].first.rfind(dir_ + "/work/kovtan-cutout-", 0), 0u) << needs[1].first;
    EXPECT_EQ(needs[1].second, estimate);
    EXPECT_EQ(needs[2], (DiskNeed{out_dir() + "/ab-12.webm", estimate}));
    const std::string message = "There isn't enough free space for this cutout on the disk";
    EXPECT_EQ(events().back(), error_event("disk_full", message));
    EXPECT_EQ(standin_.requests_to(kTicket + "fail").back().json(), (Json{{"error", message}}));
    EXPECT_FALSE(work_left());
  }
}

TEST_F(CutoutInProcess, AnEarlierFileIsReplacedWhole) {
  fs::create_directories(out_dir());
  std::ofstream(out_dir() + "/ab-12.webm") << "an earlier result";
  ASSERT_EQ(run(payload()), 0);
  const Json done = events().back();
  EXPECT_EQ(done["bytes"], static_cast<long long>(fs::file_size(out_dir() + "/ab-12.webm")));
  EXPECT_NE(done["bytes"], 17);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out_dir())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"ab-12.webm"});  // no partial file beside it
}

}  // namespace
}  // namespace kovtan::engine_main
