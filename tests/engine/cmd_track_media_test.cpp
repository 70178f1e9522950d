// The track driver in this process, on a manual clock: capsule checks, the completion posts' retries and
// refusals in both forms, progress and event relaying, failures and an abort found during the disk check.
// The real track job, camera solve, ffmpeg and the loopback stand-in of the service do the work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "common/clock.h"
#include "engine/engine_main.h"
#include "engine/events.h"
#include "support/build_cache.h"
#include "support/capsule_factory.h"
#include "support/fake_tools.h"
#include "support/media_fixtures.h"
#include "support/recording_clock.h"
#include "support/service_standin.h"
#include "support/test_paths.h"
#include "tracking/sliding_patch.h"

namespace kovtan::engine_main {
namespace {

namespace fs = std::filesystem;
using kovtan::testing::kTicket;
using kovtan::testing::RecordingClock;
using kovtan::testing::Reply;

std::string sliding_patch() { return trackpro::testing::sliding_patch_video(); }

class TrackInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kovtan::testing::make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp/track-in-process");
    events_path_ = dir_ + "/events.jsonl";
    events_fd_ = ::open(events_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(events_fd_, 0);
    engine::set_event_fd(events_fd_);
    set_clock(clock_);
    standin_.script(kTicket + "heartbeat", {Reply(200)});
    video_ = sliding_patch();
  }
  void TearDown() override {
    set_clock(nullptr);
    engine::set_event_fd(-1);
    ::close(events_fd_);
    fs::remove_all(dir_);
  }

  Json payload(const Json& spec) { return payload_for(spec, video_); }
  Json payload_for(const Json& spec, const std::string& video) {
    Json p = kovtan::testing::base_payload("track", standin_.base_url());
    p["track"] = {{"track_id", 5}, {"spec", spec}, {"source_asset_id", "a1"}};
    p["docs"] = {{"assets", {{"a1", {{"_id", "a1"}, {"storage_key", "uploads/a1.mp4"}, {"stored_path", "a1.mp4"},
                                     {"size_bytes", static_cast<long long>(fs::file_size(video))}}}}}};
    p["urls"] = {{"uploads/a1.mp4", standin_.serve_file("a1.mp4", video)}};
    return p;
  }
  static Json track_spec() {
    return {{"seed_box_norm", Json::array({0.125, 100 / 240.0, 0.325, 164 / 240.0})}, {"seed_frame_idx", 0},
            {"mode", "position"}, {"reacquire", false}};
  }
  int run(const Json& p, EngineContext ctx = em()) {
    clear_events();
    return cmd_track(ctx, kovtan::testing::job_request(p, {{"work_root", dir_ + "/work"}}));
  }
  void clear_events() {
    ::ftruncate(events_fd_, 0);
    ::lseek(events_fd_, 0, SEEK_SET);
  }
  std::vector<Json> events() {
    std::ifstream in(events_path_);
    std::vector<Json> out;
    for (std::string line; std::getline(in, line);) out.push_back(json::parse_strict(line));
    return out;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const Json& e : events()) out.push_back(e["event"]);
    return out;
  }
  bool work_left() {
    std::error_code ec;
    return fs::exists(dir_ + "/work", ec) && !fs::is_empty(dir_ + "/work", ec);
  }

  kovtan::testing::ScopedEnv models_{"KOVTAN_MODELS_DIR", kovtan::testing::binary_dir() + "/no-models"};
  kovtan::testing::ScopedEnv verify_key_{"KOVTAN_ENGINE_DEV_VERIFY_KEY", kovtan::testing::dev_verify_key_b64()};
  kovtan::testing::ServiceStandin standin_;
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  std::string dir_, events_path_, video_;
  int events_fd_ = -1;
};

TEST_F(TrackInProcess, CapsuleChecks) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"another kind", [](Json& p) { p["kind"] = "cutout"; }, "capsule is not for a tracking job"},
      {"no track entry", [](Json& p) { p.erase("track"); }, "'track'"},
      {"unknown asset", [](Json& p) { p["docs"]["assets"].erase("a1"); }, "'a1'"},
      {"no ticket", [](Json& p) { p.erase("ticket_id"); }, "'ticket_id'"},
  };
  for (const Case& c : cases) {
    Json p = payload(track_spec());
    c.change(p);
    EXPECT_EQ(run(p), 1) << c.name;
    EXPECT_EQ(events(), std::vector<Json>({{{"event", "error"}, {"code", "invalid_capsule"}, {"message", c.message}}}))
        << c.name;
  }
  EXPECT_TRUE(standin_.requests().empty());
}

TEST_F(TrackInProcess, TracksAndPostsWithRetries) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::vector<double> waits;
    std::size_t posts;
    int exit_code;
    Json last;
  };
  const Json done = {{"event", "done"}, {"track_id", "5"}, {"status", "stored"}};
  const std::vector<Case> cases = {
      {"503 twice, then stored", {Reply(503), Reply(503), Reply(200, R"({"status": "stored"})")}, {2, 4}, 3, 0, done},
      {"429 is retried", {Reply(429), Reply(200, R"({"status": "stored"})")}, {2}, 2, 0, done},
      {"an empty reply", {Reply(200, "")}, {}, 1, 0, {{"event", "done"}, {"track_id", "5"}, {"status", nullptr}}},
      {"401", {Reply(401)}, {}, 1, 1,
       {{"event", "error"}, {"code", "session_ended"}, {"message", "This tracking job was cancelled or has expired"}}},
      {"422", {Reply(422)}, {}, 1, 1,
       {{"event", "error"}, {"code", "rejected"}, {"message", "Kovtan couldn't save this track"}}},
      {"four failures", {Reply(500)}, {2, 4, 6}, 4, 1,
       {{"event", "error"}, {"code", "offline"},
        {"message", "Couldn't reach Kovtan to save the track \u2014 check your connection and try again"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.script(kTicket + "track-complete", c.replies);
    clock_ = std::make_shared<RecordingClock>();
    set_clock(clock_);
    const std::size_t before = standin_.requests_to(kTicket + "track-complete").size();
    EXPECT_EQ(run(payload(track_spec())), c.exit_code);
    EXPECT_EQ(clock_->sleeps(), c.waits);
    const auto posts = standin_.requests_to(kTicket + "track-complete");
    ASSERT_EQ(posts.size() - before, c.posts);
    for (std::size_t i = before + 1; i < posts.size(); ++i) EXPECT_EQ(posts[i].body, posts[before].body);
    const Json body = posts[before].json();
    EXPECT_EQ(body.begin().key(), "result");
    EXPECT_EQ(body["result"].back(), body["result"]["segments"]);
    EXPECT_EQ(events().back(), c.last);
    EXPECT_TRUE(standin_.requests_to(kTicket + "fail").empty());
    EXPECT_FALSE(work_left());
  }
  // The course of a tracked job: statuses, progress and points, one segment line per fitted segment, done.
  const std::vector<std::string> seen = names();
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3), (std::vector<std::string>{"status", "status", "status"}));
  EXPECT_EQ(events()[2], (Json{{"event", "status"}, {"phase", "tracking"}, {"message", "Tracking on this computer"}}));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "segment"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "track_start"), 0);
  EXPECT_GT(std::count(seen.begin(), seen.end(), "progress"), 0);
}

TEST_F(TrackInProcess, CameraSolveForm) {
  const Json spec = {{"job", "camera_solve"}};
  // The sliding patch is planar motion: solved, posted after one retry, done "done".
  standin_.script(kTicket + "solve-complete", {Reply(503), Reply(200, "")});
  EXPECT_EQ(run(payload(spec)), 0);
  EXPECT_EQ(clock_->sleeps(), std::vector<double>{2});
  EXPECT_EQ(events().back(), (Json{{"event", "done"}, {"track_id", "5"}, {"status", "done"}}));
  EXPECT_EQ(events()[2], (Json{{"event", "status"}, {"phase", "tracking"}, {"message", "Solving the camera on this computer"}}));
  int progress = 0;
  for (const Json& e : events()) {
    if (e["event"] != "progress") continue;
    ++progress;
    EXPECT_LE(e["pct"].get<double>(), 99.0);
  }
  EXPECT_GT(progress, 0);
  const Json body = standin_.requests_to(kTicket + "solve-complete").back().json();
  EXPECT_EQ(body["result"]["mode"], "flat");
  EXPECT_EQ(body["result"]["cameras"].size(), 90u);

  // Four failures: offline after 2, 4 and 6 s.
  clock_ = std::make_shared<RecordingClock>();
  set_clock(clock_);
  standin_.script(kTicket + "solve-complete", {Reply::dropped()});
  EXPECT_EQ(run(payload(spec)), 1);
  EXPECT_EQ(clock_->sleeps(), (std::vector<double>{2, 4, 6}));
  EXPECT_EQ(events().back()["message"],
            "Couldn't reach Kovtan to save the camera solve \u2014 check your connection and try again");

  // Grey frames have too little detail: solve_failed, posted.
  const std::string flat = kovtan::testing::custom_media_fixture(
      "flat_gray_320x240_1s.mp4", {"-f", "lavfi", "-i", "color=c=gray:s=320x240:r=30:d=1", "-c:v", "libx264",
                                   "-pix_fmt", "yuv420p"});
  EXPECT_EQ(run(payload_for(spec, flat)), 1);
  EXPECT_EQ(events().back(), (Json{{"event", "error"}, {"code", "solve_failed"},
                                   {"message", "This shot has too little detail to solve"}}));
  EXPECT_EQ(standin_.requests_to(kTicket + "fail").back().json(), (Json{{"error", "This shot has too little detail to solve"}}));
  EXPECT_FALSE(work_left());
}

TEST_F(TrackInProcess, FailuresAndAborts) {
  // A track job failure (a box outside the frame) is track_failed, posted.
  Json bad = track_spec();
  bad["seed_box_norm"] = Json::array({1.5, 1.5, 1.7, 1.7});
  EXPECT_EQ(run(payload(bad)), 1);
  EXPECT_EQ(events().back()["code"], "track_failed");
  EXPECT_EQ(standin_.requests_to(kTicket + "fail").size(), 1u);
  EXPECT_FALSE(work_left());

  // A disk shortage found once the ticket has ended: the abort wins.
  EngineContext ctx = em();
  ctx.check_disk_space = [](const std::vector<DiskNeed>&) -> std::optional<std::string> {
    return "Not enough free space on your disk: this export needs about 1.0 GB and 0.5 GB is free. Free up some space and try again.";
  };
  standin_.script(kTicket + "heartbeat", {Reply(200), Reply(410)});
  Json p = payload(track_spec());
  p["heartbeat_interval_s"] = 5;
  ctx.check_disk_space = [this, inner = ctx.check_disk_space](const std::vector<DiskNeed>& needs) {
    // Let the heartbeat thread end the ticket before the answer comes back.
    const std::size_t before = standin_.requests_to(kTicket + "heartbeat").size();
    for (int i = 0; i < 250 && standin_.requests_to(kTicket + "heartbeat").size() == before; ++i) {
      clock_->advance_s(6);
      ::usleep(20000);
    }
    ::usleep(300000);
    return inner(needs);
  };
  EXPECT_EQ(run(p, ctx), 3);
  EXPECT_EQ(events().back(), (Json{{"event", "error"}, {"code", "aborted"},
                                   {"message", "This tracking job was cancelled or has expired"}}));
  EXPECT_EQ(standin_.requests_to(kTicket + "fail").size(), 1u);  // only the earlier failure's
  EXPECT_FALSE(work_left());
}

}  // namespace
}  // namespace kovtan::engine_main
