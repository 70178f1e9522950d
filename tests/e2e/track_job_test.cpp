// `kovtan-engine track` as the desktop application runs it, against the loopback stand-in of the service:
// a tracking job over a clip fetched by signed URL or found on this computer, refusals, a cancelled job, and
// camera solves of a drawn 3-D scene, a panning plane, a clip too short and a decoder that breaks off.
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "common/digest.h"
#include "common/process.h"
#include "support/capsule_factory.h"
#include "support/engine_runner.h"
#include "support/job_events.h"
#include "support/service_standin.h"
#include "support/test_paths.h"
#include "support/tiny_models.h"
#include "tracking/drawn_video.h"
#include "tracking/sliding_patch.h"

namespace kovtan::testing {
namespace {

namespace fs = std::filesystem;

const std::string kTrackEnded = "This tracking job was cancelled or has expired";


using trackpro::testing::pan_video;
using trackpro::testing::sliding_patch_video;

// 500 small textured squares at depths 6–14 filmed by a camera orbiting 30° around (0, 0, 10) over 3 s at
// 30 fps, focal length 0.9 × 640, 640 × 360.
cv::Matx33d rot_y(double deg) {
  const double a = deg * std::numbers::pi / 180.0;
  return cv::Matx33d(std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a));
}
struct OrbitScene {
  std::vector<cv::Vec3d> points;
  std::vector<cv::Scalar> colours;
  OrbitScene() {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> ux(-3.5, 3.5), uy(-2.0, 2.0), uz(6, 14);
    std::uniform_int_distribution<int> c(30, 255);
    for (int k = 0; k < 500; ++k) {
      points.emplace_back(ux(rng), uy(rng), uz(rng));
      colours.emplace_back(c(rng), c(rng), c(rng));
    }
  }
  static cv::Matx33d R(int i) { return rot_y(30.0 * i / 89); }
  static cv::Vec3d t(int i) {
    const double a = 30.0 * i / 89 * std::numbers::pi / 180.0;
    return -(R(i) * cv::Vec3d(10 * std::sin(a), 0, 10 - 10 * std::cos(a)));
  }
  cv::Mat frame(int i) const {
    cv::Mat f(360, 640, CV_8UC3, cv::Scalar(40, 40, 40));
    std::vector<std::pair<double, int>> order;
    std::vector<cv::Point2d> px(points.size());
    for (std::size_t k = 0; k < points.size(); ++k) {
      const cv::Vec3d c = R(i) * points[k] + t(i);
      if (c[2] <= 0.5) continue;
      px[k] = {576 * c[0] / c[2] + 320, 576 * c[1] / c[2] + 180};
      order.emplace_back(c[2], static_cast<int>(k));
    }
    std::sort(order.rbegin(), order.rend());  // far first
    for (auto [z, k] : order) {
      const cv::Point2d p = px[static_cast<std::size_t>(k)];
      cv::rectangle(f, cv::Point(cvRound(p.x) - 3, cvRound(p.y) - 3), cv::Point(cvRound(p.x) + 3, cvRound(p.y) + 3),
                    colours[static_cast<std::size_t>(k)], cv::FILLED);
      cv::rectangle(f, cv::Point(cvRound(p.x) - 1, cvRound(p.y) - 1), cv::Point(cvRound(p.x) + 1, cvRound(p.y) + 1),
                    cv::Scalar(0, 0, 0), cv::FILLED);
    }
    return f;
  }
};

std::string orbit_video() {
  static const OrbitScene scene;
  return trackpro::testing::drawn_video("solve_orbit_640x360", 90, "30", [](int i) { return scene.frame(i); });
}

class TrackJob : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(kovtan::testing::binary_dir()) / "e2e-track" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    standin_.script(kTicket + "heartbeat", {Reply(200)});
    standin_.script(kTicket + "track-complete", {Reply(200, R"({"status": "stored"})")});
  }
  void TearDown() override { fs::remove_all(dir_); }

  Json payload(const Json& spec, const std::string& video, Json size = nullptr, bool serve = true) {
    Json p = base_payload("track", standin_.base_url());
    p["track"] = {{"track_id", 5}, {"spec", spec}, {"source_asset_id", "a1"}};
    const long long bytes = static_cast<long long>(fs::file_size(video));
    p["docs"] = {{"assets", {{"a1", {{"_id", "a1"}, {"storage_key", "uploads/a1.mp4"}, {"stored_path", "a1.mp4"},
                                     {"content_etag", digest::md5_file_hex(video)},
                                     {"size_bytes", size.is_null() ? Json(bytes) : size}}}}}};
    if (serve) p["urls"] = {{"uploads/a1.mp4", standin_.serve_file("a1.mp4", video)}};
    return p;
  }
  static Json patch_spec() {
    return {{"seed_box_norm", Json::array({0.125, 100 / 240.0, 0.325, 164 / 240.0})}, {"seed_frame_idx", 0},
            {"mode", "position"}};
  }
  EngineRun run(const Json& payload, Json extra = Json::object(), std::map<std::string, std::string> env = {}) {
    EngineRunOptions opts;
    extra["work_root"] = (dir_ / "work").string();
    opts.stdin_text = json::dumps(job_request(payload, extra)) + "\n";
    opts.env = std::move(env);
    opts.env["KOVTAN_ENGINE_DEV_VERIFY_KEY"] = dev_verify_key_b64();
    if (!opts.env.count("KOVTAN_MODELS_DIR")) opts.env["KOVTAN_MODELS_DIR"] = (dir_ / "no-models").string();
    opts.timeout_s = 180;
    return run_engine({"track"}, opts);
  }
  // A folder whose ffmpeg notes its pid in dir_/pids and waits to be killed.
  fs::path hanging_ffmpeg() const {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "ffmpeg") << "#!/bin/sh\necho $$ >> " << (dir_ / "pids").string() << "\nexec sleep 600\n";
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    return bin;
  }
  // Whether every pid noted in dir_/pids has ended within a second.
  bool decoders_gone() const {
    std::ifstream in(dir_ / "pids");
    for (int pid; in >> pid;) {
      bool gone = false;
      for (int i = 0; i < 100 && !gone; ++i) {
        gone = ::kill(pid, 0) != 0;
        if (!gone) ::usleep(10000);
      }
      if (!gone) return false;
    }
    return true;
  }
  bool work_left() const {
    std::error_code ec;
    return fs::exists(dir_ / "work", ec) && !fs::is_empty(dir_ / "work", ec);
  }

  ServiceStandin standin_;
  fs::path dir_;
};

TEST_F(TrackJob, TracksTheClipAndPostsItsSegments) {
  const EngineRun out = run(payload(patch_spec(), sliding_patch_video()));
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  const std::vector<Json> ev = out.events();
  ASSERT_GE(ev.size(), 5u);
  EXPECT_EQ(ev[0], status_event("connecting", "Connecting to Kovtan"));
  EXPECT_EQ(ev[1], status_event("preparing", "Getting the clip ready"));
  EXPECT_EQ(ev[2], status_event("tracking", "Tracking on this computer"));
  EXPECT_EQ(ev.back(), (Json{{"event", "done"}, {"track_id", "5"}, {"status", "stored"}}));
  Json segment_lines = Json::array();
  int progress = 0, points = 0;
  for (std::size_t i = 3; i + 1 < ev.size(); ++i) {
    const std::string name = ev[i]["event"];
    if (name == "segment") {
      segment_lines.push_back(ev[i]["segment"]);
    } else {
      EXPECT_TRUE(segment_lines.empty()) << "segments come last";
      progress += name == "progress";
      points += name == "point";
    }
  }
  EXPECT_GT(progress, 0);
  EXPECT_GT(points, 0);
  const auto posts = standin_.requests_to(kTicket + "track-complete");
  ASSERT_EQ(posts.size(), 1u);
  const Json body = posts[0].json();
  EXPECT_EQ(body["result"].back(), segment_lines);
  ASSERT_EQ(segment_lines.size(), 1u);
  const Json& seg = segment_lines[0];
  EXPECT_EQ(seg["from_frame"], 0);
  EXPECT_EQ(seg["to_frame"], 89);
  EXPECT_NEAR(seg["knots"].front()["x"].get<double>(), 0.225, 0.005);
  EXPECT_NEAR(seg["knots"].front()["y"].get<double>(), 0.55, 0.005);
  EXPECT_NEAR(seg["knots"].back()["x"].get<double>(), 0.78125, 0.005);
  EXPECT_NEAR(seg["knots"].back()["y"].get<double>(), 0.55, 0.005);
  EXPECT_FALSE(work_left());
}

TEST_F(TrackJob, RefusalsBeforeAnyWork) {
  standin_.script(kTicket + "heartbeat", {Reply(410)});
  EngineRun out = run(payload(patch_spec(), sliding_patch_video()));
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.events(), (std::vector<Json>{kConnecting, error_event("session_ended", kTrackEnded)}));
  EXPECT_FALSE(fs::exists(dir_ / "work") && !fs::is_empty(dir_ / "work"));

  standin_.script(kTicket + "heartbeat", {Reply(200)});
  out = run(payload(patch_spec(), sliding_patch_video(), Json(1000000000000000000LL)));
  EXPECT_EQ(out.exit_code, 1);
  ASSERT_FALSE(out.events().empty());
  const Json last = out.events().back();
  EXPECT_EQ(last["code"], "disk_full");
  EXPECT_EQ(last["message"].get<std::string>().rfind(
                "Not enough free space on your disk: tracking this clip needs about 931322574.6 GB and ", 0),
            0u)
      << last;
  const auto fails = standin_.requests_to(kTicket + "fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].json()["error"], last["message"]);
  EXPECT_EQ(standin_.media_gets("a1.mp4"), 0);
}

TEST_F(TrackJob, UsesTheUsersOwnCopy) {
  const fs::path copy = dir_ / "mine.mp4";
  fs::copy_file(sliding_patch_video(), copy);
  const EngineRun out = run(payload(patch_spec(), copy.string(), Json(1000000000000000000LL), /*serve=*/false),
                            {{"local_files", {{"a1", copy.string()}}}});
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  EXPECT_EQ(standin_.media_gets("a1.mp4"), 0);
}

TEST_F(TrackJob, ATicketEndedMidTrackAbortsAndLeavesNothing) {
  const fs::path bin = hanging_ffmpeg();
  standin_.script(kTicket + "heartbeat", {Reply(200), Reply(410)});
  Json p = payload(patch_spec(), sliding_patch_video());
  p["heartbeat_interval_s"] = 5;
  const EngineRun out = run(p, Json::object(), {{"PATH", bin.string() + ":" + std::getenv("PATH")}});
  EXPECT_EQ(out.exit_code, 3) << out.out << out.err;
  ASSERT_FALSE(out.events().empty());
  EXPECT_EQ(out.events().back(), error_event("aborted", kTrackEnded));
  EXPECT_TRUE(standin_.requests_to(kTicket + "fail").empty());
  EXPECT_FALSE(work_left());
  EXPECT_TRUE(decoders_gone()) << "a decoder outlived the job";
}

TEST_F(TrackJob, AnInterruptionKillsTheDecoderAndRemovesTheWorkFolder) {
  const fs::path bin = hanging_ffmpeg();
  const fs::path pids = dir_ / "pids";
  process::LaunchOptions lo;
  lo.in = process::Stdio::Pipe;
  lo.out = process::Stdio::Null;
  lo.err = process::Stdio::Null;
  lo.env = {{"PATH", bin.string() + ":" + std::getenv("PATH")},
            {"KOVTAN_ENGINE_DEV_VERIFY_KEY", dev_verify_key_b64()},
            {"KOVTAN_MODELS_DIR", (dir_ / "no-models").string()}};
  process::Child engine({kovtan::testing::engine_bin(), "track"}, lo);
  const std::string line =
      json::dumps(job_request(payload(patch_spec(), sliding_patch_video()), {{"work_root", (dir_ / "work").string()}})) + "\n";
  ASSERT_EQ(::write(engine.stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  engine.close_stdin();
  std::vector<int> decoders;
  for (int i = 0; i < 3000 && decoders.empty(); ++i) {
    std::ifstream in(pids);
    for (int pid; in >> pid;) decoders.push_back(pid);
    if (decoders.empty()) ::usleep(20000);
  }
  ASSERT_FALSE(decoders.empty()) << "no decoder started";
  ASSERT_EQ(::kill(engine.pid(), SIGTERM), 0);
  EXPECT_EQ(engine.wait(30), -SIGTERM);
  EXPECT_TRUE(decoders_gone()) << "a decoder outlived the interrupted engine";
  EXPECT_FALSE(work_left());
  EXPECT_TRUE(standin_.requests_to(kTicket + "fail").empty());
}

// A model file that cannot be read as a network, or one that breaks its contract in models/README.md, fails
// the job as it starts; a refusal's message names the file and the rule.
TEST_F(TrackJob, CorruptDetectorModelFailsTheJob) {
  struct Case {
    const char* name;
    std::string file;
    std::string content_from;  // a generated model, or "" for bytes that are no network
    std::string message;       // "" when only the code is checked
  };
  const std::vector<Case> cases = {
      {"a corrupt re-identification network", "person_reid_youtu.onnx", "", ""},
      {"a re-identification network of another input size", "person_reid_youtu.onnx", "reid_breaks_input_shape",
       "/person_reid_youtu.onnx: input 'input' must be [1, 3, 256, 128], not [1, 3, 128, 256] (see \"Person "
       "re-identification\" in models/README.md)"},
      {"a detector with its outputs out of order", "person_detector.onnx", "detector_breaks_output_order",
       "/person_detector.onnx: output 0 ('cls_pred_stride_16'; outputs are taken in the byte order of their names) "
       "must be the stride-8 class scores [1, 2704, 80], not [1, 676, 80] (see \"Person detector\" in "
       "models/README.md)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path models = dir_ / ("models-" + std::to_string(i));
    fs::create_directories(models);
    if (c.content_from.empty()) {
      std::ofstream(models / c.file) << "not a network";
    } else {
      fs::copy_file(tiny_model(c.content_from), models / c.file);
    }
    const size_t fails_before = standin_.requests_to(kTicket + "fail").size();
    const EngineRun out =
        run(payload(patch_spec(), sliding_patch_video()), Json::object(), {{"KOVTAN_MODELS_DIR", models.string()}});
    EXPECT_EQ(out.exit_code, 1);
    ASSERT_FALSE(out.events().empty());
    EXPECT_EQ(out.events().back()["code"], "track_failed");
    if (!c.message.empty()) { EXPECT_EQ(out.events().back()["message"], models.string() + c.message); }
    EXPECT_EQ(standin_.requests_to(kTicket + "fail").size(), fails_before + 1);
  }
}

TEST_F(TrackJob, SolvesTheCameraOfAnOrbit) {
  standin_.script(kTicket + "solve-complete", {Reply(200)});
  const EngineRun out = run(payload({{"job", "camera_solve"}}, orbit_video()));
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  const std::vector<Json> ev = out.events();
  EXPECT_EQ(ev[2], status_event("tracking", "Solving the camera on this computer"));
  EXPECT_EQ(ev.back(), (Json{{"event", "done"}, {"track_id", "5"}, {"status", "done"}}));
  for (const Json& e : ev) {
    if (e["event"] == "progress") {
      EXPECT_LE(e["pct"].get<double>(), 99.0);
    }
  }
  const Json body = standin_.requests_to(kTicket + "solve-complete").back().json();
  const Json& r = body["result"];
  ASSERT_EQ(r["mode"], "3d") << json::dumps(r).substr(0, 400);
  EXPECT_EQ(r["cameras"][0][6], 0.9);
  EXPECT_LE(r["error_px"].get<double>(), 1.6);
  EXPECT_GE(r["solved_frames"].get<int>(), 77);
  double scale = 0;
  for (int i : {89, 45, 20}) {
    const Json& c = r["cameras"][i];
    cv::Mat R;
    const cv::Mat rvec = (cv::Mat_<double>(3, 1) << c[0].get<double>(), c[1].get<double>(), c[2].get<double>());
    cv::Rodrigues(rvec, R);
    const cv::Matx33d Rm(R);
    const double cosang = std::clamp((cv::trace(Rm.t() * OrbitScene::R(i)) - 1.0) / 2.0, -1.0, 1.0);
    EXPECT_LT(std::acos(cosang) * 180.0 / std::numbers::pi, 3.0) << i;
    const cv::Vec3d centre = -(Rm.t() * cv::Vec3d(c[3].get<double>(), c[4].get<double>(), c[5].get<double>()));
    const cv::Vec3d truth = -(OrbitScene::R(i).t() * OrbitScene::t(i));
    if (i == 89) scale = cv::norm(centre) / cv::norm(truth);
    EXPECT_LT(cv::norm(centre - truth * scale), 0.05 * cv::norm(truth * scale)) << i;
  }
  EXPECT_TRUE(body.contains("seconds"));
}

TEST_F(TrackJob, SolvesAPanFlatAndRefusesWhatCannotBeSolved) {
  standin_.script(kTicket + "solve-complete", {Reply(200)});
  Json spec = {{"job", "camera_solve"}, {"range_start_s", 1}, {"range_end_s", 2}};
  EngineRun out = run(payload(spec, pan_video()));
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  const Json r = standin_.requests_to(kTicket + "solve-complete").back().json()["result"];
  EXPECT_EQ(r["mode"], "flat");
  EXPECT_EQ(r["points"], Json::array());
  EXPECT_EQ(r["point_count"], 0);
  ASSERT_EQ(r["cameras"].size(), 30u);
  EXPECT_EQ(r["times_ms"][0], 1000.0);
  for (int i = 0; i < 30; ++i) {
    cv::Matx33d H;
    for (int n = 0; n < 9; ++n) H.val[n] = r["cameras"][i][n].get<double>();
    for (auto [u, v] : {std::pair{-0.5, -0.28125}, {0.5, 0.28125}}) {
      const cv::Vec3d q = H * cv::Vec3d(u, v, 1);
      EXPECT_NEAR(q[0] / q[2], u + 2.0 * i / 640, 0.005) << i;
      EXPECT_NEAR(q[1] / q[2], v + 1.0 * i / 640, 0.005) << i;
    }
  }

  const std::string four = trackpro::testing::drawn_video("solve_engine_four", 4, "30", [](int i) {
    cv::Mat f(180, 320, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::circle(f, cv::Point(50 + i, 50), 10, cv::Scalar(255, 255, 255), cv::FILLED);
    return f;
  });
  out = run(payload({{"job", "camera_solve"}}, four));
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.events().back(), error_event("solve_failed", "This video is too short to solve"));
  EXPECT_EQ(standin_.requests_to(kTicket + "fail").back().json(), (Json{{"error", "This video is too short to solve"}}));

  // A decoder that delivers half its frames and exits with an error.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  {
    std::ofstream script(bin / "ffmpeg");
    script << "#!/bin/sh\n/usr/bin/ffmpeg \"$@\" | head -c " << 45 * 640 * 360 * 3 << "\nexit 1\n";
  }
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  out = run(payload({{"job", "camera_solve"}}, pan_video()), Json::object(),
            {{"PATH", bin.string() + ":" + std::getenv("PATH")}});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.events().back(), error_event("solve_failed", "Couldn't read enough frames of this video"));
}

}  // namespace
}  // namespace kovtan::testing
