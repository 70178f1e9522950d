// The cutout job as the desktop application runs it: the real kovtan-engine program, a capsule sealed to the
// test device, the source behind a signed URL of the loopback stand-in, and generated networks installed
// under the models' names (red is a person to both). What is checked is what the application and the service
// see: event lines, exit codes, posts, and the frames of the delivered WebM with their alpha.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/utf8_text.h"
#include "support/capsule_factory.h"
#include "support/cutout_fixtures.h"
#include "support/engine_runner.h"
#include "support/fake_tools.h"
#include "support/job_events.h"
#include "support/media_fixtures.h"
#include "support/render_job_harness.h"
#include "support/service_standin.h"
#include "support/test_paths.h"
#include "support/tiny_models.h"

namespace kovtan::testing {
namespace {

namespace fs = std::filesystem;

std::string sha256_of(const std::string& path) { return process::run({"sha256sum", path}).out.substr(0, 64); }

class CutoutJob : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(kovtan::testing::binary_dir()) / "e2e-cutout" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    standin_.script(kTicket + "heartbeat", {Reply(200)});
  }
  void TearDown() override { fs::remove_all(dir_); }

  Json payload(const std::string& video, Json cutout) {
    Json p = base_payload("cutout", standin_.base_url());
    cutout["result_asset_id"] = "res-1";
    cutout["source_asset_id"] = "a1";
    p["cutout"] = std::move(cutout);
    p["docs"] = {{"assets", {{"a1", {{"_id", "a1"}, {"storage_key", "uploads/a1.mp4"},
                                     {"size_bytes", static_cast<long long>(fs::file_size(video))}}}}}};
    p["urls"] = {{"uploads/a1.mp4", standin_.serve_file("a1.mp4", video)}};
    return p;
  }
  EngineRun run(const Json& payload, std::map<std::string, std::string> env = {}) {
    EngineRunOptions opts;
    opts.stdin_text = json::dumps(job_request(payload, {{"output_dir", out_dir()}, {"work_root", work_root()}})) + "\n";
    opts.env = std::move(env);
    opts.env["KOVTAN_ENGINE_DEV_VERIFY_KEY"] = dev_verify_key_b64();
    if (!opts.env.count("KOVTAN_MODELS_DIR")) opts.env["KOVTAN_MODELS_DIR"] = cutout_models_dir();
    opts.timeout_s = 120;
    return run_engine({"cutout"}, opts);
  }
  std::string out_dir() const { return (dir_ / "out").string(); }
  std::string work_root() const { return (dir_ / "work").string(); }
  bool nothing_left() const {
    std::error_code ec;
    return (!fs::exists(work_root()) || fs::is_empty(work_root(), ec)) && (!fs::exists(out_dir()) || fs::is_empty(out_dir(), ec));
  }

  ServiceStandin standin_;
  fs::path dir_;
};

TEST_F(CutoutJob, KeepsThePersonTheSeedPointNames) {
  const std::string video = two_red_squares_video();
  const Json p = payload(video, {{"width", 640}, {"height", 360}, {"fps", 30}, {"in_point_s", 0}, {"out_point_s", 2},
                                 {"seed_point_norm", {140 / 640.0, 0.5}}});
  const EngineRun out = run(p);
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  const std::string file = out_dir() + "/res-1.webm";
  const std::vector<Json> events = out.events();
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[0], status_event("connecting", "Connecting to Kovtan"));
  EXPECT_EQ(events[1], status_event("preparing", "Getting the clip ready"));
  EXPECT_EQ(events[2], status_event("rendering", "Removing the background on this computer"));
  for (size_t i = 3; i + 1 < events.size(); ++i) EXPECT_EQ(events[i]["event"], "progress") << i;
  EXPECT_EQ(events[events.size() - 2], (Json{{"event", "progress"}, {"pct", 100.0}}));
  const long long bytes = static_cast<long long>(fs::file_size(file));
  EXPECT_EQ(events.back(), (Json{{"event", "done"}, {"output_path", file}, {"asset_id", "res-1"},
                                 {"sha256", sha256_of(file)}, {"bytes", bytes}}));

  const auto posts = standin_.requests_to(kTicket + "cutout-complete");
  ASSERT_EQ(posts.size(), 1u);
  const Json body = posts[0].json();
  EXPECT_EQ(body["output_sha256"], sha256_of(file));
  EXPECT_EQ(body["output_bytes"], bytes);
  EXPECT_EQ(body["frame_count"], 60);
  EXPECT_TRUE(standin_.requests_to(kTicket + "fail").empty());

  // One VP9 stream with alpha, 60 frames; the left square opaque, the right one and the background clear.
  const process::RunResult streams = process::run(
      {"ffprobe", "-v", "error", "-show_streams", "-count_frames", "-of", "json", file}, 60);
  const Json doc = Json::parse(streams.out);
  ASSERT_EQ(doc["streams"].size(), 1u);
  const Json& s = doc["streams"][0];
  EXPECT_EQ(s["codec_name"], "vp9");
  EXPECT_EQ(s["nb_read_frames"], "60");
  EXPECT_EQ(s["tags"]["alpha_mode"], "1");
  const std::vector<std::string> frames = vp9_rgba_frames(file, 640, 360);
  ASSERT_EQ(frames.size(), 60u);
  auto alpha = [](const std::string& f, int x, int y) { return static_cast<unsigned char>(f[(y * 640 + x) * 4 + 3]); };
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    int inside_left = 255, on_right = 0, background = 0;
    for (int y = kSquareY + 8; y < kSquareY + kSquareSide - 8; y += 4) {
      for (int x = 8; x < kSquareSide - 8; x += 4) {
        inside_left = std::min<int>(inside_left, alpha(frames[i], kLeftSquareX + x, y));
        on_right = std::max<int>(on_right, alpha(frames[i], kRightSquareX + x, y));
      }
    }
    for (int x = 0; x < 640; x += 8) {
      background = std::max<int>(background, alpha(frames[i], x, 20));
      background = std::max<int>(background, alpha(frames[i], x, 340));
    }
    EXPECT_GT(inside_left, 240);
    EXPECT_LT(on_right, 16);
    EXPECT_LT(background, 16);
  }
  EXPECT_TRUE(fs::is_empty(work_root()));
}

TEST_F(CutoutJob, FailuresArePostedAndLeaveNothing) {
  const std::string video = two_red_squares_video();
  const std::string no_models = (dir_ / "no-models").string();
  fs::create_directories(no_models);
  const std::string odd_no_models = (dir_ / "no-models-\xFF").string();
  fs::create_directories(odd_no_models);
  // A detector whose outputs, named by stride, OpenCV lists out of the contract's order.
  const std::string broken_models = (dir_ / "broken-models").string();
  fs::create_directories(broken_models);
  fs::copy_file(tiny_model("segmenter_red"), broken_models + "/person_segmenter.onnx");
  fs::copy_file(tiny_model("detector_breaks_output_order"), broken_models + "/person_detector.onnx");
  // A segmenter whose input is named by bytes that are not UTF-8, refused for its input size: the name
  // reaches the message, the event and the post as U+FFFD.
  const std::string odd_name_models = (dir_ / "odd-name-models").string();
  fs::create_directories(odd_name_models);
  fs::copy_file(tiny_model("segmenter_input_name_not_utf8"), odd_name_models + "/person_segmenter.onnx");
  fs::copy_file(tiny_model("detector_grid"), odd_name_models + "/person_detector.onnx");
  // Segmenters that are no model file: a link to an endless device, a pipe no one writes (which used to
  // hold the job for good), a folder, and a model cut to half its bytes. Each is refused at once, by name.
  const auto models_with_segmenter = [&](const std::string& name, const std::function<void(const fs::path&)>& make) {
    const fs::path folder = dir_ / name;
    fs::create_directories(folder);
    fs::copy_file(tiny_model("detector_grid"), folder / "person_detector.onnx");
    make(folder / "person_segmenter.onnx");
    return folder.string();
  };
  const std::string zero_models =
      models_with_segmenter("zero-models", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); });
  const std::string fifo_models =
      models_with_segmenter("fifo-models", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); });
  const std::string folder_models =
      models_with_segmenter("folder-models", [](const fs::path& p) { fs::create_directories(p); });
  const std::string cut_models = models_with_segmenter("cut-models", [](const fs::path& p) {
    fs::copy_file(tiny_model("segmenter_red"), p);
    fs::resize_file(p, fs::file_size(p) / 2);
  });
  // Files that hold no picture to cut out, or cannot be read at all.
  const std::string html = (dir_ / "page.html").string();
  std::ofstream(html) << "<!DOCTYPE html><html><head><title>Sign in</title></head><body>Sign in</body></html>\n";
  const std::string empty = (dir_ / "empty.mp4").string();
  std::ofstream{empty};
  const std::string truncated = (dir_ / "truncated.mp4").string();
  fs::copy_file(video, truncated);
  fs::resize_file(truncated, fs::file_size(video) / 2);  // the index is written last: it is gone
  const std::string srt = (dir_ / "words.srt").string();
  std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:01,000\nHello\n";
  const std::string subtitles = (dir_ / "subtitles.mkv").string();
  ASSERT_EQ(process::run({"ffmpeg", "-loglevel", "error", "-y", "-i", srt, subtitles}).returncode, 0);
  struct Case {
    const char* name;
    Json cutout;
    std::map<std::string, std::string> env;
    std::string code;
    std::string message_start;
    std::string source;  // empty: the two squares
  };
  const Json small = {{"width", 64}, {"height", 36}, {"fps", 10}, {"in_point_s", 0}, {"out_point_s", 1}};
  const std::vector<Case> cases = {
      {"no models", {{"width", 64}, {"height", 36}, {"fps", 10}, {"in_point_s", 0}, {"out_point_s", 1}},
       {{"KOVTAN_MODELS_DIR", no_models}}, "not_installed",
       "the person cutout model is not installed: " + no_models + "/person_segmenter.onnx is missing", ""},
      {"an empty models folder whose name is not UTF-8",
       {{"width", 64}, {"height", 36}, {"fps", 10}, {"in_point_s", 0}, {"out_point_s", 1}},
       {{"KOVTAN_MODELS_DIR", odd_no_models}}, "not_installed",
       "the person cutout model is not installed: " + (dir_ / "no-models-\uFFFD").string() +
           "/person_segmenter.onnx is missing", ""},
      {"a detector that breaks its contract",
       {{"width", 64}, {"height", 36}, {"fps", 10}, {"in_point_s", 0}, {"out_point_s", 1}},
       {{"KOVTAN_MODELS_DIR", broken_models}}, "cutout_failed",
       broken_models + "/person_detector.onnx: output 0 ('cls_pred_stride_16'; outputs are taken in the byte "
                       "order of their names) must be the stride-8 class scores [1, 2704, 80], not [1, 676, 80] "
                       "(see \"Person detector\" in models/README.md)", ""},
      {"a segmenter whose input name is not UTF-8",
       {{"width", 64}, {"height", 36}, {"fps", 10}, {"in_point_s", 0}, {"out_point_s", 1}},
       {{"KOVTAN_MODELS_DIR", odd_name_models}}, "cutout_failed",
       odd_name_models + "/person_segmenter.onnx: input 'in\uFFFD\uFFFDput' must be [1, 3, 192, 192], not "
                         "[1, 3, 256, 256] (see \"Person segmenter\" in models/README.md)", ""},
      {"a segmenter that is a link to /dev/zero", small, {{"KOVTAN_MODELS_DIR", zero_models}}, "not_installed",
       "the person cutout model cannot be used: the model file " + zero_models +
           "/person_segmenter.onnx is not a regular file (a device, a pipe or a socket)", ""},
      {"a segmenter that is a pipe", small, {{"KOVTAN_MODELS_DIR", fifo_models}}, "not_installed",
       "the person cutout model cannot be used: the model file " + fifo_models +
           "/person_segmenter.onnx is not a regular file (a device, a pipe or a socket)", ""},
      {"a segmenter that is a folder", small, {{"KOVTAN_MODELS_DIR", folder_models}}, "not_installed",
       "the person cutout model cannot be used: the model file " + folder_models +
           "/person_segmenter.onnx is a folder, not a model", ""},
      {"a segmenter cut to half its bytes", small, {{"KOVTAN_MODELS_DIR", cut_models}}, "cutout_failed",
       cut_models + "/person_segmenter.onnx: the file must be an ONNX model; it is not an ONNX model: ", ""},
      // A child's error output that is not UTF-8 reaches the message with U+FFFD in place of its bad bytes.
      // ffmpeg's own words (here not even UTF-8) stay in the log; the user reads a sentence.
      {"an ffmpeg whose error output is not UTF-8",
       {{"width", 64}, {"height", 36}, {"fps", 10}, {"in_point_s", 0}, {"out_point_s", 1}},
       {{"PATH", fake_bin_dir() + ":" + std::getenv("PATH")}, {"FAKE_FAIL_WITH", "bad \\0377\\0376 bytes\\n"}},
       "cutout_failed", "cutout encode failed: Couldn't write the cutout", ""},
      {"a range past the source's end", {{"width", 64}, {"height", 36}, {"fps", 10}, {"in_point_s", 5}, {"out_point_s", 6}},
       {}, "cutout_failed", "no frames decoded from source: Couldn't read this video", ""},
      {"sound only", small, {}, "cutout_failed", "no frames decoded from source: This file has no video",
       media_fixture("sine_440_2s_48k.wav")},
      {"subtitles only", small, {}, "cutout_failed", "no frames decoded from source: This file has no video", subtitles},
      {"an HTML page", small, {}, "cutout_failed", "no frames decoded from source: Couldn't read this video", html},
      {"an MP4 without its index", small, {}, "cutout_failed", "no frames decoded from source: Couldn't read this video",
       truncated},
      {"an empty file", small, {}, "cutout_failed", "no frames decoded from source: Couldn't read this video", empty},
      // ffmpeg reads the first half and exits with status 0; the probe says the file holds 4 s.
      {"an MP4 cut to half its bytes", {{"width", 160}, {"height", 90}, {"fps", 30}, {"in_point_s", 0}, {"out_point_s", 4}},
       {}, "cutout_failed", "cutout decode failed: the source ended after ", red_square_half_file()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t fails_before = standin_.requests_to(kTicket + "fail").size();
    const auto started = std::chrono::steady_clock::now();
    const EngineRun out = run(payload(c.source.empty() ? video : c.source, c.cutout), c.env);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 30.0);
    EXPECT_EQ(out.exit_code, 1) << out.err;
    const std::vector<Json> events = out.events();
    ASSERT_FALSE(events.empty()) << out.err;
    const Json last = events.back();
    EXPECT_EQ(last["event"], "error");
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Json& e) { return e["event"] == "error"; }), 1);
    EXPECT_EQ(utf8_text::valid(out.err), out.err) << "the log lines are UTF-8 too";
    EXPECT_EQ(last["code"], c.code);
    EXPECT_EQ(last["message"].get<std::string>().rfind(c.message_start, 0), 0u) << last["message"];
    if (c.code == "cutout_failed" && !c.env.count("KOVTAN_MODELS_DIR")) {
      // The source's failures in words: short, and naming no folder of this computer.
      EXPECT_LT(last["message"].get<std::string>().size(), 300u);
      EXPECT_EQ(last["message"].get<std::string>().find('/'), std::string::npos) << last["message"];
    }
    const auto fails = standin_.requests_to(kTicket + "fail");
    ASSERT_EQ(fails.size(), fails_before + 1);
    EXPECT_EQ(fails.back().json(), (Json{{"error", last["message"]}}));
    EXPECT_TRUE(standin_.requests_to(kTicket + "cutout-complete").empty());
    EXPECT_TRUE(nothing_left());
  }
}

TEST_F(CutoutJob, AnEndedTicketAbortsTheLoop) {
  // Twelve seconds read at their own pace (the decoder is given -re), so the loop still runs when the second
  // heartbeat, five seconds in, hears that the ticket has ended.
  const std::string video = custom_media_fixture(
      "red_square_12s_320x180_30.mp4", {"-f", "lavfi", "-i", "color=c=blue:s=320x180:r=30:d=12", "-vf",
                                        "drawbox=x=100:y=50:w=80:h=80:color=red:t=fill", "-c:v", "libx264",
                                        "-pix_fmt", "yuv420p"});
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  {
    std::ofstream script(bin / "ffmpeg");
    script << "#!/bin/sh\nlast=\"\"\nfor a in \"$@\"; do last=\"$a\"; done\n"
           << "case \" $* \" in *\" rawvideo \"*) [ \"$last\" = - ] && case \" $* \" in *\" libvpx-vp9 \"*) ;; *) exec "
           << find_on_path("ffmpeg") << " -re \"$@\" ;; esac ;; esac\nexec " << find_on_path("ffmpeg") << " \"$@\"\n";
  }
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  standin_.script(kTicket + "heartbeat", {Reply(200), Reply(410)});
  Json p = payload(video, {{"width", 320}, {"height", 180}, {"fps", 30}, {"in_point_s", 0}, {"out_point_s", 12}});
  p["heartbeat_interval_s"] = 5;
  const EngineRun out = run(p, {{"PATH", bin.string() + ":" + std::getenv("PATH")}});
  EXPECT_EQ(out.exit_code, 3) << out.err;
  EXPECT_EQ(out.events().back(), error_event("aborted", "This cutout was cancelled or has expired"));
  EXPECT_TRUE(standin_.requests_to(kTicket + "fail").empty());
  EXPECT_TRUE(standin_.requests_to(kTicket + "cutout-complete").empty());
  EXPECT_TRUE(nothing_left());
}

}  // namespace
}  // namespace kovtan::testing
