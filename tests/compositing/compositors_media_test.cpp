// Both compositors on real ffmpeg: the filter graph and the frame loop must draw the same pictures, hand
// over to each other as the entry says, and leave no temporary folder behind.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "common/clock.h"
#include "common/errors.h"
#include "common/fsutil.h"
#include "common/process.h"
#include "compositing/compositor_entry.h"
#include "compositing/frame_compositor.h"
#include "compositing/native_compositor.h"
#include "support/audio_measure.h"
#include "support/fake_tools.h"
#include "support/media_fixtures.h"

namespace kovtan::compositing {
namespace {

std::string grey_base() {
  return testing::custom_media_fixture(
      "grey_2s_160x90_30_tone.mp4",
      {"-f", "lavfi", "-i", "color=c=0x808080:s=160x90:r=30:d=2", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
       "yuv420p", "-c:a", "aac", "-shortest"});
}

std::string small_clip() {
  return testing::custom_media_fixture(
      "smptebars_2s_64x36_30.mp4", {"-f", "lavfi", "-i", "smptebars=size=64x36:rate=30:duration=2", "-c:v", "libx264",
                                   "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

// Decoded RGB frames of a file at its own size.
std::vector<cv::Mat> decode(const std::string& path, int w, int h) {
  auto r = process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path, "-f", "rawvideo", "-pix_fmt",
                         "rgb24", "-"},
                        120.0);
  EXPECT_EQ(r.returncode, 0) << r.err;
  std::vector<cv::Mat> frames;
  const size_t size = static_cast<size_t>(w) * h * 3;
  for (size_t off = 0; off + size <= r.out.size(); off += size) {
    frames.push_back(cv::Mat(h, w, CV_8UC3, const_cast<char*>(r.out.data() + off)).clone());
  }
  return frames;
}

// The largest mean difference (over pixels and colours) of two runs' frames, frame by frame.
double worst_frame_difference(const std::vector<cv::Mat>& a, const std::vector<cv::Mat>& b) {
  double worst = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    cv::Mat diff;
    cv::absdiff(a[i], b[i], diff);
    const cv::Scalar m = cv::mean(diff);
    worst = std::max(worst, (m[0] + m[1] + m[2]) / 3);
  }
  return worst;
}

// A text drawer that follows the slide contract: the entry's offset and fade, a solid yellow box.
class SlidingTextDrawer : public LayerDrawer {
 public:
  TextAnimationState text_animation_state(const Json& layer, double local_t, double) const override {
    TextAnimationState s;
    const double d = layer.value("animation_in_duration_s", 0.5);
    if (layer.value("animation_in", "") == "slide" && local_t < d) {
      const double p = std::clamp(local_t / d, 0.0, 1.0);
      const double ease_out = 1 - (1 - p) * (1 - p);
      s.offset_y += 0.6 * (1 - ease_out);
      s.opacity_mult = std::min(s.opacity_mult, ease_out);
    }
    return s;
  }
  cv::Mat render_text_layer(const Json&, double scale, int, const TextAnimationState& st, double, double) const override {
    cv::Mat m(std::max(1, int(20 * scale)), std::max(1, int(50 * scale)), CV_8UC4,
              cv::Scalar(255, 220, 0, std::floor(255 * st.opacity_mult)));
    return m;
  }
};

class CompositorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fsutil::make_private_dir(fsutil::temp_dir(), "compositors_media_");
    tmp_ = dir_ + "/tmp";
    std::filesystem::create_directory(tmp_);
    fsutil::set_temp_dir(tmp_);
  }
  void TearDown() override {
    fsutil::set_temp_dir("");
    fsutil::remove_tree(dir_);
  }
  void expect_no_temporary_folder() { EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "a temporary folder survived"; }
  std::string dir_, tmp_;
};

TEST_F(CompositorsTest, BothCompositorsDrawTheSameFrames) {
  const std::string clip = small_clip();
  auto video = [&](Json keyframes) {
    return Json{{"type", "video"}, {"source", clip}, {"in_point_s", 0.0}, {"start_time", 0.2}, {"end_time", 1.8},
                {"keyframes", keyframes}};
  };
  struct Case {
    const char* name;
    Json layers;
  } cases[] = {
      {"position and scale", Json::array({video(Json::array({{{"t", 0}, {"x", -0.5}, {"y", 0.3}, {"scale", 0.5}},
                                                             {{"t", 1.2}, {"x", 0.5}, {"y", -0.2}, {"scale", 1.0}, {"ease", "ease_out"}}}))})},
      {"rotation", Json::array({video(Json::array({{{"t", 0}, {"rotation", 0}}, {{"t", 1.5}, {"rotation", 60}, {"ease", "ease_in"}}}))})},
      {"fade", Json::array({video(Json::array({{{"t", 0}, {"opacity", 0}}, {{"t", 0.5}, {"opacity", 1}},
                                                {{"t", 1.0}, {"opacity", 1}}, {{"t", 1.5}, {"opacity", 0}}}))})},
      {"geq opacity", Json::array({video(Json::array({{{"t", 0}, {"opacity", 0.2}}, {{"t", 1.2}, {"opacity", 0.9}, {"ease", "ease_in_out"}}}))})},
      {"sliding text", Json::array({Json{{"type", "text"}, {"animation_in", "slide"}, {"animation_in_duration_s", 0.6},
                                         {"start_time", 0.3}, {"end_time", 1.9},
                                         {"keyframes", Json::array({{{"t", 0}, {"x", 0.2}, {"scale", 1.2}}})}}})},
  };
  SlidingTextDrawer drawer;
  CompositeOptions opts;
  opts.drawer = &drawer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string native_out = dir_ + "/native.mp4", frame_out = dir_ + "/frame.mp4";
    auto native = _composite_layers_ffmpeg_native_impl(grey_base(), native_out, c.layers, opts);
    ASSERT_TRUE(native.has_value());
    ASSERT_TRUE(native->success()) << native->dumps();
    CompositeResult framed = composite_layers(grey_base(), frame_out, c.layers, opts);
    ASSERT_TRUE(framed.success()) << framed.dumps();
    EXPECT_EQ(framed.json(), (Json{{"success", true}, {"error", nullptr}, {"operation", "composite_layers"},
                                   {"output_path", frame_out}, {"params", {{"layer_count", 1}}}}));
    auto a = decode(native_out, 160, 90), b = decode(frame_out, 160, 90);
    ASSERT_EQ(a.size(), 60u);
    ASSERT_EQ(b.size(), 60u);
    const double worst = worst_frame_difference(a, b);
    // Sharp colour bars through two resamplers, two chroma paths and two x264 runs differ by about 4 on
    // average; a wrong turn, offset or timing costs far more (a reversed or stale rotation gives 10 and up).
    EXPECT_LT(worst, 6.0);
    // Something was drawn: the middle frame is not the plain grey base.
    EXPECT_GT(cv::norm(b[30], cv::Mat(90, 160, CV_8UC3, cv::Scalar(128, 128, 128)), cv::NORM_L1) / (160 * 90 * 3), 2.0);
    expect_no_temporary_folder();
  }
}

TEST_F(CompositorsTest, EntryNotesFallbacksAndHandOvers) {
  const std::string out = dir_ + "/out.mp4";
  const Json plain = {{"type", "video"}, {"source", small_clip()}, {"start_time", 0.0}, {"end_time", 1.0}};
  Json feathered = plain;
  feathered["keyframes"] = Json::array({{{"t", 0}, {"mask_feather_px", 2}}});
  std::vector<std::string> notes;
  CompositeOptions opts;
  opts.debug_notes = &notes;
  // The feathered layer needs a mask drawer this build may not have: only the routing matters here.
  try {
    composite_layers_ffmpeg_native(grey_base(), out, Json::array({plain, feathered}), opts);
  } catch (const std::exception&) {
  }
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes[0], "composite_layers_ffmpeg_native: classifier rejected (feathered_mask) — fell back");
  expect_no_temporary_folder();

  notes.clear();
  CompositeResult ok = composite_layers_ffmpeg_native(grey_base(), out, Json::array({plain}), opts);
  EXPECT_TRUE(ok.success());
  EXPECT_EQ(ok.operation(), "composite_layers_ffmpeg_native");
  EXPECT_EQ(notes, std::vector<std::string>{"composite_layers_ffmpeg_native: fast path succeeded, 1 layer(s)"});
  expect_no_temporary_folder();

  // A scene layer: the filter graph hands over, the frame loop runs once and its error leaves the entry.
  testing::LaunchRecorder launches;
  const Json scene = {{"type", "react_scene"}, {"component_id", "x"}, {"start_time", 0.0}, {"end_time", 1.0}};
  EXPECT_THROW(composite_layers_ffmpeg_native(grey_base(), out, Json::array({plain, scene}), opts), RenderError);
  int decoders = 0;
  for (const auto& cmd : launches.commands()) decoders += !cmd.empty() && cmd.back() == "-" && cmd[0] == "ffmpeg";
  EXPECT_EQ(decoders, 2);  // the base and the one video layer, once
  expect_no_temporary_folder();

  // Frames beyond the in-memory budget go to the frame loop.
  notes.clear();
  SlidingTextDrawer drawer;
  CompositeOptions small;
  small.drawer = &drawer;
  small.debug_notes = &notes;
  small.prerender_budget_bytes = 3999;  // one 50x20 frame needs 4000
  const Json text = {{"type", "text"}, {"start_time", 0.0}, {"end_time", 1.0}};
  EXPECT_EQ(_composite_layers_ffmpeg_native_impl(grey_base(), out, Json::array({text}), small), std::nullopt);
  ASSERT_EQ(notes.size(), 1u);
  CompositeResult streamed = composite_layers_ffmpeg_native(grey_base(), out, Json::array({text}), small);
  EXPECT_EQ(streamed.operation(), "composite_layers");
  EXPECT_TRUE(streamed.success());
  expect_no_temporary_folder();
}

TEST_F(CompositorsTest, FailureRecords) {
  const std::string out = dir_ + "/out.mp4";
  std::ofstream(dir_ + "/junk.mp4") << "junk";
  const Json layer = {{"type", "video"}, {"source", small_clip()}};
  for (auto run : {+[](const std::string& in, const std::string& o, const Json& l) {
                     return composite_layers(in, o, l);
                   },
                   +[](const std::string& in, const std::string& o, const Json& l) {
                     return *_composite_layers_ffmpeg_native_impl(in, o, l);
                   }}) {
    CompositeResult r = run(dir_ + "/junk.mp4", out, Json::array({layer}));
    EXPECT_EQ(r.error(), "Could not probe base video");
    EXPECT_EQ(r.json().size(), 3u);
  }
  CompositeResult missing = composite_layers(grey_base(), out, Json::array({Json{{"type", "audio_cue"}}, Json{{"type", "image"}, {"source", dir_ + "/none.png"}}}));
  EXPECT_EQ(missing.error(), "Layer 1: source not found: " + dir_ + "/none.png");
  EXPECT_EQ(missing.json().size(), 3u);
  // An encoder that cannot write its output: "Encode failed: " and its own words.
  CompositeResult bad_out = composite_layers(grey_base(), dir_ + "/no/such/dir/out.mp4", Json::array({layer}));
  ASSERT_FALSE(bad_out.success());
  EXPECT_EQ(bad_out.error()->rfind("Encode failed: ", 0), 0u);
  EXPECT_GT(bad_out.error()->size(), std::string("Encode failed: ").size());
  auto native_bad = _composite_layers_ffmpeg_native_impl(grey_base(), dir_ + "/no/such/dir/out.mp4", Json::array({layer}));
  ASSERT_TRUE(native_bad.has_value());
  EXPECT_EQ(native_bad->error()->rfind("Encode failed: ", 0), 0u);
  expect_no_temporary_folder();
}

// The base's and the layers' decoders start side by side, yet failures come in the order the preparation
// meets them (the base first), and no decoder outlives the call.
TEST_F(CompositorsTest, DecodersStartTogetherAndFailInOrder) {
  const Json clip_layer = {{"type", "video"}, {"source", small_clip()}};
  const Json missing = {{"type", "image"}, {"source", dir_ + "/none.png"}};
  struct Case {
    const char* name;
    bool base_without_frames;
    Json layers;
    std::string error;
  } cases[] = {
      {"a base that gives no frame, then a missing layer", true, Json::array({clip_layer, missing}),
       "Failed to extract base video frames"},
      {"a started layer, then a missing one", false, Json::array({clip_layer, clip_layer, missing}),
       "Layer 2: source not found: " + dir_ + "/none.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<int> decoders;
    process::Launcher inner = process::get_launcher();
    const std::string base = grey_base();
    testing::ScopedLauncher record([&](std::vector<std::string> args, process::LaunchOptions opts) {
      const bool decoder = args.back() == "-" && std::find(args.begin(), args.end(), "rawvideo") != args.end();
      if (decoder && c.base_without_frames && std::find(args.begin(), args.end(), base) != args.end()) {
        args = {"sh", "-c", "exit 0"};
      }
      auto child = inner(std::move(args), std::move(opts));
      if (decoder) {
        std::lock_guard<std::mutex> lock(mu);
        decoders.push_back(child->pid());
      }
      return child;
    });
    CompositeResult r = composite_layers(base, dir_ + "/out.mp4", c.layers);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.json().size(), 3u);
    EXPECT_GE(decoders.size(), 2u);
    for (int pid : decoders) EXPECT_TRUE(::kill(pid, 0) < 0 && errno == ESRCH) << pid;
    expect_no_temporary_folder();
  }
}

// A base that is see-through somewhere is drawn on with its alpha: a half-transparent white layer over its
// clear left quarter comes out white (nothing below to mix with), over its opaque right quarter grey-ish.
TEST_F(CompositorsTest, ASeeThroughBaseIsDrawnOnWithItsAlpha) {
  const std::string half_white = testing::custom_media_fixture(
      "white_half_alpha_320x240.png",
      {"-f", "lavfi", "-i", "color=c=white:s=320x240", "-vf", "format=rgba,colorchannelmixer=aa=0.5", "-frames:v", "1"});
  const std::string out = dir_ + "/out.mp4";
  const Json layers = Json::array({Json{{"type", "image"}, {"source", half_white}, {"start_time", 0.0}, {"end_time", 1.0}}});
  CompositeResult r = composite_layers(testing::media_fixture("alpha_1s_320x240.mov"), out, layers);
  ASSERT_TRUE(r.success()) << r.dumps();
  const std::vector<cv::Mat> frames = decode(out, 320, 240);
  ASSERT_EQ(frames.size(), 30u);
  const cv::Scalar clear = cv::mean(frames[15](cv::Rect(4, 8, 60, 224)));
  const cv::Scalar opaque = cv::mean(frames[15](cv::Rect(256, 8, 60, 224)));
  for (int k = 0; k < 3; ++k) EXPECT_GT(clear[k], 245) << k;
  EXPECT_LT((opaque[0] + opaque[1] + opaque[2]) / 3, 230) << opaque;
  expect_no_temporary_folder();
}

TEST_F(CompositorsTest, VideoLayerArgumentsAndCueAudio) {
  testing::LaunchRecorder launches;
  const std::string out = dir_ + "/out.mp4";
  const Json layers = Json::array({Json{{"type", "video"}, {"source", small_clip()}, {"start_time", 2.0}, {"end_time", 5.0}},
                                   Json{{"type", "audio_cue"}, {"start_time", 0.5},
                                        {"cues", Json::array({{{"type", "kick"}, {"at_time", 0.25}}})}}});
  auto r = _composite_layers_ffmpeg_native_impl(grey_base(), out, layers);
  ASSERT_TRUE(r && r->success()) << (r ? r->dumps() : "handed over");
  EXPECT_EQ(r->at("params"), (Json{{"layer_count", 2}}));
  std::vector<std::string> encode;
  for (const auto& cmd : launches.commands()) {
    if (!cmd.empty() && cmd.back() == out) encode = cmd;
  }
  ASSERT_FALSE(encode.empty());
  auto at = std::find(encode.begin(), encode.end(), "-ss");
  ASSERT_NE(at, encode.end());
  EXPECT_EQ(std::vector<std::string>(at, at + 6), (std::vector<std::string>{"-ss", "0.0", "-t", "3.0", "-i", small_clip()}));
  auto graph = std::find(encode.begin(), encode.end(), "-filter_complex");
  ASSERT_NE(graph, encode.end());
  // Frames 60 to 149 of the 30 fps base, half a frame of room each way.
  EXPECT_NE(graph[1].find("enable='between(t,1.9833333333333334,4.983333333333333)'"), std::string::npos);
  EXPECT_NE(graph[1].find(";[0:a][2:a]amix=inputs=2:duration=first:dropout_transition=0:normalize=0,apad,atrim=end=2.0[aout]"),
            std::string::npos)
      << graph[1];
  EXPECT_TRUE(testing::probe(out).has_audio);
  expect_no_temporary_folder();
}

// Both compositors, each run to its end: the filter graph without the hand-over to the frame loop.
const struct {
  const char* name;
  std::function<CompositeResult(const std::string& base, const std::string& out, const Json& layers)> run;
} kCompositors[] = {
    {"filter graph", [](const std::string& base, const std::string& out, const Json& layers) {
       return *_composite_layers_ffmpeg_native_impl(base, out, layers);
     }},
    {"frame by frame", [](const std::string& base, const std::string& out, const Json& layers) {
       return composite_layers(base, out, layers);
     }},
};

// A base whose sound stops halfway through its picture: 2 s of grey, 1 s of tone.
std::string base_with_short_sound() {
  return testing::custom_media_fixture(
      "grey_2s_160x90_30_tone_1s.mp4",
      {"-f", "lavfi", "-i", "color=c=0x808080:s=160x90:r=30:d=2", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:duration=1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
       "yuv420p", "-c:a", "aac"});
}

TEST_F(CompositorsTest, CuesOverABaseWhoseSoundEndsEarlyKeepTheWholePicture) {
  const std::string base = base_with_short_sound();
  const testing::ProbeInfo source = testing::probe(base);
  ASSERT_EQ(source.frames, 60);
  ASSERT_LT(testing::decoded_samples(base).size(), static_cast<std::size_t>(1.1 * testing::kMeasureRate));
  const Json cue_layer = {{"type", "audio_cue"}, {"start_time", 0.5},
                          {"cues", Json::array({{{"type", "kick"}, {"at_time", 0.25}}})}};
  const Json clip_layer = {{"type", "video"}, {"source", small_clip()}, {"start_time", 0.2}, {"end_time", 1.8}};
  for (const auto& c : kCompositors) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_ + "/cued.mp4";
    const CompositeResult r = c.run(base, out, Json::array({clip_layer, cue_layer}));
    ASSERT_TRUE(r.success()) << r.dumps();
    const testing::ProbeInfo info = testing::probe(out);
    EXPECT_EQ(info.frames, 60);
    ASSERT_TRUE(info.has_audio);
    // Silence after the base's own sound, up to the picture's end and no further.
    const std::vector<float> sound = testing::decoded_samples(out);
    EXPECT_NEAR(static_cast<double>(sound.size()) / testing::kMeasureRate, 2.0, 0.01);
    EXPECT_LT(testing::window_rms_db(sound, 1.3, 1.95), -60.0);
    std::filesystem::remove(out);
  }
  expect_no_temporary_folder();
}

TEST_F(CompositorsTest, CueSoundOverASilentBaseIsTheExportsFormat) {
  // The cue track is written at the synthesiser's own 44.1 kHz mono; over a base without sound it is the
  // export's only sound, and it must come out as 48 kHz stereo like every other export.
  const std::string silent = testing::custom_media_fixture(
      "grey_2s_160x90_30_silent.mp4", {"-f", "lavfi", "-i", "color=c=0x808080:s=160x90:r=30:d=2", "-c:v", "libx264",
                                       "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-an"});
  const Json layers = Json::array(
      {Json{{"type", "video"}, {"source", small_clip()}, {"start_time", 0.2}, {"end_time", 1.8}},
       Json{{"type", "audio_cue"}, {"start_time", 0.5}, {"cues", Json::array({{{"type", "kick"}, {"at_time", 0.25}}})}}});
  for (const auto& c : kCompositors) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_ + "/cued.mp4";
    const CompositeResult r = c.run(silent, out, layers);
    ASSERT_TRUE(r.success()) << r.dumps();
    const testing::ProbeInfo info = testing::probe(out);
    EXPECT_EQ(info.frames, 60);
    ASSERT_TRUE(info.has_audio);
    EXPECT_EQ(info.sample_rate, 48000);
    EXPECT_EQ(info.channels, 2);
    EXPECT_NEAR(static_cast<double>(testing::decoded_samples(out).size()) / testing::kMeasureRate, 2.0, 1024.0 / 48000);
    std::filesystem::remove(out);
  }
  expect_no_temporary_folder();
}

// A clock that runs ten times faster than the wall, so a short progress limit passes quickly.
class FastClock : public Clock {
 public:
  double wall_s() override { return real_.wall_s() * 10; }
  double monotonic_s() override { return real_.monotonic_s() * 10; }
  void sleep_s(double s) override { real_.sleep_s(s / 10); }

 private:
  SystemClock real_;
};

TEST_F(CompositorsTest, TheFilterGraphRunIsKilledOnlyWithoutProgress) {
  const std::string bin = dir_ + "/bin";
  std::filesystem::create_directory(bin);
  const std::string real_ffmpeg = testing::find_on_path("ffmpeg");
  const std::string script = bin + "/ffmpeg";
  // Growing: appends a byte to its output every 0.1 s for 1.5 s. Silent: never writes.
  std::ofstream(script) << "#!/bin/sh\nfor a; do last=$a; done\n"
                           "if [ -n \"$FAKE_SILENT\" ]; then exec sleep 30; fi\n"
                           "i=0; while [ $i -lt 15 ]; do printf x >> \"$last\"; sleep 0.1; i=$((i+1)); done\nexit 0\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string base = grey_base();  // made before the fake takes ffmpeg's place
  testing::ScopedEnv path("PATH", bin + ":" + std::string(std::getenv("PATH")));
  auto previous = set_clock(std::make_shared<FastClock>());
  CompositeOptions opts;
  opts.stall_limit_s = 5.0;  // half a second of wall time
  const Json layers = Json::array({Json{{"type", "video"}, {"source", small_clip()}}});
  auto grown = _composite_layers_ffmpeg_native_impl(base, dir_ + "/grown.mp4", layers, opts);
  ASSERT_TRUE(grown.has_value());
  EXPECT_TRUE(grown->success()) << grown->dumps();
  {
    testing::ScopedEnv silent("FAKE_SILENT", "1");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(_composite_layers_ffmpeg_native_impl(base, dir_ + "/silent.mp4", layers, opts), TimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }
  set_clock(previous);
  expect_no_temporary_folder();
}


// ---- captions: which frames a layer shows on, many layers, a failed attempt's resources ----

// Draws each text layer as a solid box of the layer's "box" colour (R, G, B), 24 x 12 pixels.
class BoxDrawer : public LayerDrawer {
 public:
  TextAnimationState text_animation_state(const Json&, double, double) const override { return {}; }
  cv::Mat render_text_layer(const Json& layer, double, int, const TextAnimationState&, double, double) const override {
    const Json& c = layer.at("box");
    return cv::Mat(12, 24, CV_8UC4, cv::Scalar(c[0].get<int>(), c[1].get<int>(), c[2].get<int>(), 255));
  }
};

Json box_layer(std::array<int, 3> rgb, double start, double end, double x, double y) {
  return {{"type", "text"}, {"box", rgb}, {"start_time", start}, {"end_time", end},
          {"keyframes", Json::array({{{"t", 0}, {"x", x}, {"y", y}}})}};
}

// The colour at (x, y) of an RGB frame, averaged over a 6 x 6 patch: 'r', 'g', 'b', '.' for the grey base,
// '?' for anything else.
char colour_at(const cv::Mat& frame, int x, int y) {
  const cv::Scalar m = cv::mean(frame(cv::Rect(x - 3, y - 3, 6, 6)));
  const double r = m[0], g = m[1], b = m[2];
  if (r > 170 && g < 90 && b < 90) return 'r';
  if (g > 170 && r < 90 && b < 90) return 'g';
  if (b > 170 && r < 90 && g < 90) return 'b';
  if (std::abs(r - 128) < 12 && std::abs(g - 128) < 12 && std::abs(b - 128) < 12) return '.';
  return '?';
}

// At 30 frames per second: caption A (0.5-1.0 s) on frames 15-29, B (1.0-1.5 s) beside it on 30-44, never
// with it, C from 1.7 s (1.7 x 30 is a hair above 51) on frames 51-53, a video layer from 1.0 to 1.5 s on
// 30-44, and D, shorter than a frame (0.71-0.72 s), on frame 21 alone. The filter graph hands a call with D
// over to the frame loop; the entry then composites it there.
TEST_F(CompositorsTest, LayersShowOnTheFramesOfTheirWindowOnBothCompositors) {
  const Json video = {{"type", "video"}, {"source", small_clip()}, {"start_time", 1.0}, {"end_time", 1.5},
                      {"keyframes", Json::array({{{"t", 0}, {"x", -0.5}, {"y", 0.5}, {"scale", 0.5}}})}};
  const Json timed = Json::array({box_layer({255, 0, 0}, 0.5, 1.0, -0.5, -0.5), box_layer({0, 255, 0}, 1.0, 1.5, 0.0, -0.5),
                                  box_layer({0, 0, 255}, 1.7, 1.8, 0.5, -0.5), video});
  Json with_short = timed;
  with_short.push_back(box_layer({0, 0, 255}, 0.71, 0.72, 0.5, 0.5));
  BoxDrawer drawer;
  CompositeOptions opts;
  opts.drawer = &drawer;
  EXPECT_EQ(_composite_layers_ffmpeg_native_impl(grey_base(), dir_ + "/x.mp4", with_short, opts), std::nullopt);
  struct Case {
    const char* name;
    const Json& layers;
    std::function<CompositeResult(const std::string&)> run;
  } cases[] = {
      {"filter graph", timed, [&](const std::string& out) { return *_composite_layers_ffmpeg_native_impl(grey_base(), out, timed, opts); }},
      {"frame loop", with_short, [&](const std::string& out) { return composite_layers(grey_base(), out, with_short, opts); }},
      {"entry", with_short, [&](const std::string& out) { return composite_layers_ffmpeg_native(grey_base(), out, with_short, opts); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_ + "/out.mp4";
    const CompositeResult r = c.run(out);
    ASSERT_TRUE(r.success()) << r.dumps();
    const std::vector<cv::Mat> frames = decode(out, 160, 90);
    ASSERT_EQ(frames.size(), 60u);
    const bool has_short = c.layers.size() == 5;
    for (int k = 0; k < 60; ++k) {
      SCOPED_TRACE("frame " + std::to_string(k));
      EXPECT_EQ(colour_at(frames[k], 40, 22), k >= 15 && k < 30 ? 'r' : '.');
      EXPECT_EQ(colour_at(frames[k], 80, 22), k >= 30 && k < 45 ? 'g' : '.');
      EXPECT_EQ(colour_at(frames[k], 120, 22), k >= 51 && k < 54 ? 'b' : '.');
      EXPECT_EQ(colour_at(frames[k], 40, 67) != '.', k >= 30 && k < 45);
      if (has_short) {
        EXPECT_EQ(colour_at(frames[k], 120, 67), k == 21 ? 'b' : '.');
      }
    }
    expect_no_temporary_folder();
  }
}

// A red plate with a see-through border three pixels wide, as the render keeps a logo: one frame, 40 x 20.
std::string red_plate() {
  return testing::custom_media_fixture(
      "red_plate_40x20.png", {"-f", "lavfi", "-i", "color=c=0xE01010:s=40x20,format=rgba", "-vf",
                              "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(min(min(X,Y),min(39-X,19-Y)),3),0,255)'",
                              "-frames:v", "1"});
}

// A still picture shown from 0.5 to 1.5 s (frames 15-44) on both compositors. One that looks alike on every
// frame is read and filtered once by the filter graph and held by its overlay: it must still show on every
// frame of its window, where its keyframes move it, and nowhere else. One that fades is read for each frame.
TEST_F(CompositorsTest, StillPicturesShowOnEveryFrameOfTheirWindow) {
  struct Case {
    const char* name;
    Json keyframes;
    long loops;                     // "-loop" arguments of the filter graph's run
    std::function<int(int)> at_x;   // where on row 45 frame k of the window shows the plate
    char seen;                      // what shows there (colour_at), from frame `from` to the window's end
    int from;
  } cases[] = {
      {"moving at its own size", Json::array({{{"t", 0}, {"x", -0.5}, {"scale", 1}}, {{"t", 1.0}, {"x", 0.5}}}), 0,
       [](int k) { return static_cast<int>(80 + 80 * (-0.5 + (k / 30.0 - 0.5))); }, 'r', 15},
      {"twice its size, mostly see-through", Json::array({{{"t", 0}, {"x", 0.0}, {"scale", 2}, {"opacity", 0.25}}}), 0,
       [](int) { return 56; }, '?', 15},
      {"fading in", Json::array({{{"t", 0}, {"x", 0.0}, {"opacity", 0}}, {{"t", 0.5}, {"opacity", 1}}}), 1,
       [](int) { return 80; }, 'r', 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json layers = Json::array({Json{{"type", "video"}, {"source", red_plate()}, {"start_time", 0.5},
                                          {"end_time", 1.5}, {"keyframes", c.keyframes}}});
    std::vector<std::vector<cv::Mat>> outputs;
    for (const auto& compositor : kCompositors) {
      SCOPED_TRACE(compositor.name);
      testing::LaunchRecorder launches;
      const std::string out = dir_ + "/out.mp4";
      const CompositeResult r = compositor.run(grey_base(), out, layers);
      ASSERT_TRUE(r.success()) << r.dumps();
      if (outputs.empty()) {
        for (const auto& cmd : launches.commands()) {
          if (!cmd.empty() && cmd.back() == out) {
            EXPECT_EQ(std::count(cmd.begin(), cmd.end(), "-loop"), c.loops);
          }
        }
      }
      outputs.push_back(decode(out, 160, 90));
      const std::vector<cv::Mat>& frames = outputs.back();
      ASSERT_EQ(frames.size(), 60u);
      for (int k = 0; k < 60; ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        if (k >= c.from && k < 45) {
          EXPECT_EQ(colour_at(frames[k], c.at_x(k), 45), c.seen);
        }
        if (k < 15 || k >= 45) {
          for (int x : {40, 56, 80, 117}) EXPECT_EQ(colour_at(frames[k], x, 45), '.') << x;
        }
      }
      // A plate that moves has left, by the window's end, the place where it started.
      if (c.at_x(15) != c.at_x(44)) {
        EXPECT_EQ(colour_at(frames[44], c.at_x(15), 45), '.');
      }
    }
    EXPECT_LT(worst_frame_difference(outputs[0], outputs[1]), 3.0);
    expect_no_temporary_folder();
  }
}

std::string grey_base_10s() {
  return testing::custom_media_fixture(
      "grey_10s_160x90_30.mp4", {"-f", "lavfi", "-i", "color=c=0x808080:s=160x90:r=30:d=10", "-c:v", "libx264",
                                 "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own
}

// The open-file soft limit of this process (and so of the children it starts), for one scope.
class ScopedFileLimit {
 public:
  explicit ScopedFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~ScopedFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// 300 captions of one frame each, back to back over 10 s, in turn in four places and three colours: the entry
// composites them with a few dozen descriptors to spare, each on its own frame alone, as the frame loop does.
TEST_F(CompositorsTest, HundredsOfCaptionsNeedNoDescriptorPerCaption) {
  const std::array<std::array<int, 3>, 3> colours = {{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}};
  const char names[] = {'r', 'g', 'b'};
  Json layers = Json::array();
  for (int i = 0; i < 300; ++i) {
    layers.push_back(box_layer(colours[i % 3], i / 30.0, (i + 1) / 30.0, -0.6 + 0.4 * (i % 4), 0.0));
  }
  BoxDrawer drawer;
  CompositeOptions opts;
  opts.drawer = &drawer;
  const std::string base = grey_base_10s();
  const std::string limited = dir_ + "/limited.mp4", framed = dir_ + "/framed.mp4";
  {
    ScopedFileLimit limit(static_cast<rlim_t>(open_descriptors() + 48));
    const CompositeResult r = composite_layers_ffmpeg_native(base, limited, layers, opts);
    ASSERT_TRUE(r.success()) << r.dumps();
  }
  ASSERT_TRUE(composite_layers(base, framed, layers, opts).success());
  const std::vector<cv::Mat> a = decode(limited, 160, 90), b = decode(framed, 160, 90);
  ASSERT_EQ(a.size(), 300u);
  ASSERT_EQ(b.size(), 300u);
  for (int k = 0; k < 300; ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    EXPECT_EQ(cv::norm(a[k], b[k], cv::NORM_INF), 0);
    for (int place = 0; place < 4; ++place) {
      const int x = static_cast<int>(80 + (-0.6 + 0.4 * place) * 80);
      EXPECT_EQ(colour_at(a[k], x, 45), place == k % 4 ? names[k % 3] : '.') << "place " << place;
    }
  }
  expect_no_temporary_folder();
}

// A filter-graph attempt that fails after its pipe writers have started (its ffmpeg opens a pipe, then makes no
// progress) leaves nothing open when the frame loop takes over, and the frame loop's render is whole.
TEST_F(CompositorsTest, AFallbackStartsWithTheFailedAttemptReleased) {
  const std::string bin = dir_ + "/bin";
  std::filesystem::create_directory(bin);
  const std::string script = bin + "/ffmpeg";
  std::ofstream(script) << "#!/bin/sh\nfor a; do case \"$a\" in *.fifo) exec 3<\"$a\"; exec sleep 30;; esac; done\n"
                           "exec \"" << testing::find_on_path("ffmpeg") << "\" \"$@\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string base = grey_base();
  const std::string clip = small_clip();
  testing::ScopedEnv path("PATH", bin + ":" + std::string(std::getenv("PATH")));
  auto previous = set_clock(std::make_shared<FastClock>());
  // Every drawing, the filter graph's before its run and the frame loop's, sees no layer pipe open.
  class PipeWatchingDrawer : public BoxDrawer {
   public:
    mutable int most_pipes = 0;
    cv::Mat render_text_layer(const Json& layer, double scale, int w, const TextAnimationState& st, double t,
                              double d) const override {
      int pipes = 0;
      for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        pipes += std::filesystem::read_symlink(e.path(), ec).string().find(".fifo") != std::string::npos;
      }
      most_pipes = std::max(most_pipes, pipes);
      return BoxDrawer::render_text_layer(layer, scale, w, st, t, d);
    }
  } drawer;
  std::vector<std::string> notes;
  CompositeOptions opts;
  opts.drawer = &drawer;
  opts.debug_notes = &notes;
  opts.stall_limit_s = 5.0;  // half a second of wall time
  const Json layers = Json::array({box_layer({255, 0, 0}, 0.0, 1.0, -0.5, 0.0), box_layer({0, 255, 0}, 0.5, 2.0, 0.5, 0.0),
                                   Json{{"type", "video"}, {"source", clip}, {"start_time", 0.0}, {"end_time", 1.0}}});
  const int before = open_descriptors();
  const CompositeResult r = composite_layers_ffmpeg_native(base, dir_ + "/out.mp4", layers, opts);
  set_clock(previous);
  ASSERT_TRUE(r.success()) << r.dumps();
  EXPECT_EQ(r.operation(), "composite_layers");
  ASSERT_FALSE(notes.empty());
  EXPECT_NE(notes[0].find("impl raised"), std::string::npos) << notes[0];
  EXPECT_EQ(drawer.most_pipes, 0);
  EXPECT_EQ(decode(dir_ + "/out.mp4", 160, 90).size(), 60u);
  // Reader threads of finished children close their ends as those children's pipes run dry.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (open_descriptors() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(open_descriptors(), before);
  expect_no_temporary_folder();
}

}  // namespace
}  // namespace kovtan::compositing
