// Clip encodes run by real ffmpeg on lavfi-made sources: fitted size and frame count, constant-speed and
// speed-curve lengths, transparent borders of alpha segments, VP9-alpha WebM sources flattened over black or
// kept, the exact commands of the probed and muxed runs, and clips sharing one run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fsutil.h"
#include "common/process.h"
#include "media_tools/ffmpeg_runner.h"
#include "common/digest.h"
#include "common/errors.h"
#include "render/clip_encode.h"
#include "support/failure_text.h"
#include "support/media_fixtures.h"

namespace kovtan::timeline_render {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using timeline::Clip;

constexpr double kFrameS = 1.0 / 30;

// What an untagged SD source's chain begins with: its BT.601 matrix converted to BT.709.
const std::string kSdToBt709 = "zscale=min=smpte170m:rin=tv:m=bt709:r=tv:pin=bt709:p=bt709:tin=bt709:t=bt709,";

// Records every ffmpeg command and lets the runner that was current run it.
class WatchedRunner {
 public:
  WatchedRunner() : previous_(tools::get_ffmpeg_runner()) {
    tools::set_ffmpeg_runner([this](const Args& cmd) {
      commands.push_back(cmd);
      return previous_(cmd);
    });
  }
  ~WatchedRunner() { tools::set_ffmpeg_runner(previous_); }
  std::vector<Args> commands;

 private:
  tools::FfmpegRunner previous_;
};

std::string lavfi_source(const std::string& name, const std::string& size, int seconds) {
  const std::string d = std::to_string(seconds);
  return testing::custom_media_fixture(
      name, {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30:duration=" + d, "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=48000:duration=" + d, "-c:v", "libx264", "-preset", "ultrafast",
             "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2"});
}

// One second of VP9 with alpha in WebM: the left half fully transparent, the right half opaque.
std::string vp9_alpha_source() {
  return testing::custom_media_fixture(
      "vp9_alpha_half_1s_320x240.webm",
      {"-f", "lavfi", "-i",
       "testsrc2=size=320x240:rate=30:duration=1,format=yuva420p,"
       "geq=lum='lum(X,Y)':cb='cb(X,Y)':cr='cr(X,Y)':a='if(lt(X,W/2),0,255)'",
       "-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p", "-deadline", "realtime", "-cpu-used", "8"});
}

// The first frame as RGBA bytes, decoded with the decoder arguments given.
std::string first_frame_rgba(const std::string& path, const Args& decoder = {}) {
  Args cmd{"ffmpeg", "-v", "error"};
  cmd.insert(cmd.end(), decoder.begin(), decoder.end());
  const Args rest{"-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgba", "-"};
  cmd.insert(cmd.end(), rest.begin(), rest.end());
  const auto run = process::run(cmd, 60.0);
  if (run.returncode != 0) throw std::runtime_error(run.err);
  return run.out;
}

struct Pixel {
  int r, g, b, a;
};
Pixel pixel_at(const std::string& rgba, int width, int x, int y) {
  const auto* p = reinterpret_cast<const unsigned char*>(rgba.data()) + (static_cast<std::size_t>(y) * width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

class ClipEncodeMedia : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fsutil::make_private_dir(::testing::TempDir(), "clip_encode_media_"); }
  void TearDown() override { fsutil::remove_tree(dir_); }
  std::string at(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  std::string dir_;
};

TEST_F(ClipEncodeMedia, FitsA1080pClipInto720pFrameForFrame) {
  const std::string source = lavfi_source("testsrc2_4s_1920x1080_30_sine.mp4", "1920x1080", 4);
  const Clip clip{.id = "c1", .in_point_s = 0, .out_point_s = 4};
  const std::string out = _render_clip_to_temp(clip, source, dir_, 0, true, 1280, 720);
  const testing::ProbeInfo info = testing::probe(out);
  EXPECT_EQ(info.width, 1280);
  EXPECT_EQ(info.height, 720);
  EXPECT_EQ(info.frames, 120);
  EXPECT_EQ(info.acodec, "aac");
  EXPECT_NEAR(info.duration_s, 4.0, kFrameS);
}

TEST_F(ClipEncodeMedia, ConstantSpeedChangesTheLengthOfPictureAndSound) {
  const std::string source = lavfi_source("testsrc2_4s_320x240_30_sine.mp4", "320x240", 4);
  for (const double speed : {2.0, 0.5}) {
    const Clip clip{.id = "c1", .in_point_s = 0.5, .out_point_s = 3.5, .speed = speed};
    const std::string out = _render_clip_to_temp(clip, source, dir_, 1, true, 320, 240);
    const testing::ProbeInfo info = testing::probe(out);
    EXPECT_NEAR(info.duration_s, 3.0 / speed, kFrameS) << speed;
    EXPECT_NEAR(info.frames / info.fps, 3.0 / speed, kFrameS) << speed;
    EXPECT_TRUE(info.has_audio);
  }
}

TEST_F(ClipEncodeMedia, AlphaSegmentKeepsTransparentBorders) {
  const std::string source = testing::media_fixture("testsrc2_2s_320x240_30.mp4");
  WatchedRunner runner;
  const Clip clip{.id = "o1", .in_point_s = 0, .out_point_s = 2};
  const std::string out = _render_clip_to_temp(clip, source, dir_, 2, false, 1280, 720, false, 30.0, true);
  EXPECT_EQ(out, at("clip_2.mov"));
  ASSERT_EQ(runner.commands.size(), 1u);
  // The untagged SD source's BT.601 matrix is converted first.
  EXPECT_EQ(runner.commands[0], (Args{"ffmpeg", "-y", "-ss", "0", "-t", "2", "-i", source, "-pix_fmt", "argb", "-vf",
                                      kSdToBt709 +
                                      "scale=w=min(1280\\,round(720*dar)):h=min(720\\,round(1280/dar)),setsar=1,format=rgba,"
                                      "pad=1280:720:(ow-iw)/2:(oh-ih)/2:color=black@0",
                                      "-c:v", "qtrle", "-threads", "0", "-an", "-fps_mode", "passthrough",
                                      "-enc_time_base", "-1", out}));
  const testing::ProbeInfo info = testing::probe(out);
  EXPECT_EQ(info.vcodec, "qtrle");
  EXPECT_EQ(info.pix_fmt, "argb");
  EXPECT_FALSE(info.has_audio);
  // 4:3 into 16:9: a 960 px picture between 160 px transparent pillars.
  const std::string frame = first_frame_rgba(out);
  ASSERT_EQ(frame.size(), 1280u * 720 * 4);
  EXPECT_EQ(pixel_at(frame, 1280, 10, 360).a, 0);
  EXPECT_EQ(pixel_at(frame, 1280, 1270, 700).a, 0);
  EXPECT_EQ(pixel_at(frame, 1280, 640, 360).a, 255);
  EXPECT_EQ(pixel_at(frame, 1280, 170, 10).a, 255);
}

// What an ordinary source costs: a tagged BT.709 progressive clip is only fitted, an untagged HD one is only
// tagged, and either is encoded as it comes, with the export's tags.
TEST_F(ClipEncodeMedia, AnOrdinarySourceGetsNoConversion) {
  const std::string fit =
      "scale=w=min(640\\,round(360*dar)):h=min(360\\,round(640/dar)),pad=640:360:(ow-iw)/2:(oh-ih)/2,setsar=1";
  const struct {
    const char* name;
    std::vector<std::string> tags;
    std::string size, chain;
  } cases[] = {
      {"tagged BT.709", {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"}, "320x180", fit},
      {"untagged HD", {}, "1280x720", "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709," + fit},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=" + c.size + ":rate=30:duration=0.2",
                                     "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
    args.insert(args.end(), c.tags.begin(), c.tags.end());
    const std::string source = testing::custom_media_fixture(std::string("ordinary_") + c.size + ".mp4", args);
    WatchedRunner runner;
    const Clip clip{.id = "p1", .in_point_s = 0, .out_point_s = 0.2};
    const std::string out = _render_clip_to_temp(clip, source, dir_, 8, false, 640, 360);
    ASSERT_EQ(runner.commands.size(), 1u) << c.name;
    const Args& cmd = runner.commands[0];
    EXPECT_EQ(*(std::find(cmd.begin(), cmd.end(), "-vf") + 1), c.chain) << c.name;
    EXPECT_EQ(testing::probe(out).frames, 6) << c.name;
  }
}

TEST_F(ClipEncodeMedia, StillImageHeldForTheClipLength) {
  const std::string source = testing::media_fixture("still_320x240.png");
  const Clip clip{.id = "s1", .in_point_s = 0, .out_point_s = 1.5};
  const testing::ProbeInfo info = testing::probe(_render_clip_to_temp(clip, source, dir_, 3, true, 640, 360, true, 24));
  EXPECT_EQ(info.frames, 36);
  EXPECT_EQ(info.pix_fmt, "yuv420p");
  EXPECT_FALSE(info.has_audio);
  EXPECT_EQ(info.width, 640);
}

TEST_F(ClipEncodeMedia, Vp9AlphaWebmIsFlattenedOverBlackOrKept) {
  const std::string source = vp9_alpha_source();
  const Clip clip{.id = "w1", .in_point_s = 0, .out_point_s = 1};
  WatchedRunner runner;
  const std::string opaque = _render_clip_to_temp(clip, source, dir_, 4, false, 320, 240);
  ASSERT_EQ(runner.commands.size(), 1u);
  EXPECT_EQ(runner.commands[0],
            (Args{"ffmpeg",
                  "-y",
                  "-ss",
                  "0",
                  "-t",
                  "1",
                  "-c:v",
                  "libvpx-vp9",
                  "-i",
                  source,
                  "-vf",
                  kSdToBt709 +
                      "format=gbrap,premultiply=inplace=1,scale=w=min(320\\,round(240*dar)):h=min(240\\,round(320/dar)),"
                      "pad=320:240:(ow-iw)/2:(oh-ih)/2,setsar=1,scale=out_color_matrix=bt709:out_range=tv,format=yuv420p",
                  "-c:v",
                  "libx264",
                  "-preset",
                  "veryfast",
                  "-threads",
                  "0",
                  "-an",
                  "-fps_mode",
                  "passthrough",
                  "-enc_time_base",
                  "-1",
                  "-color_primaries",
                  "bt709",
                  "-color_trc",
                  "bt709",
                  "-colorspace",
                  "bt709",
                  "-color_range",
                  "tv",
                  opaque}));
  const std::string flat = first_frame_rgba(opaque);
  const Pixel hidden = pixel_at(flat, 320, 40, 120);
  EXPECT_LE(hidden.r + hidden.g + hidden.b, 3 * 20) << "transparent source pixels come out black";
  const Pixel shown = pixel_at(flat, 320, 240, 10);
  EXPECT_GT(shown.r + shown.g + shown.b, 3 * 40);

  const std::string kept = _render_clip_to_temp(clip, source, dir_, 5, false, 640, 240, false, 30.0, true);
  ASSERT_EQ(runner.commands.size(), 2u);
  EXPECT_EQ(Args(runner.commands[1].begin() + 6, runner.commands[1].begin() + 11),
            (Args{"-c:v", "libvpx-vp9", "-i", source, "-pix_fmt"}));
  const std::string frame = first_frame_rgba(kept);
  EXPECT_EQ(pixel_at(frame, 640, 10, 120).a, 0) << "pad";
  EXPECT_EQ(pixel_at(frame, 640, 200, 120).a, 0) << "the source's own transparent half";
  EXPECT_EQ(pixel_at(frame, 640, 400, 120).a, 255);
}

TEST_F(ClipEncodeMedia, RampedClipLastsTheCurvesIntegral) {
  const std::string source = lavfi_source("testsrc2_4s_320x240_30_sine.mp4", "320x240", 4);
  Clip clip{.id = "r1", .in_point_s = 0, .out_point_s = 4, .speed = 3};
  clip.speed_curve = Json::parse(R"([{"t_s": 0, "speed": 1}, {"t_s": 2, "speed": 1}, {"t_s": 4, "speed": 2}])");
  const double integral = 2 + 2 * std::log(2.0);  // 3.386294361 s

  WatchedRunner runner;
  const std::string silent = _render_clip_to_temp(clip, source, dir_, 6, false, 320, 240);
  EXPECT_EQ(runner.commands.size(), 1u);
  EXPECT_FALSE(fs::exists(at("clip_6_video_only.mp4")));
  const testing::ProbeInfo video = testing::probe(silent);
  EXPECT_NEAR(video.duration_s, integral, kFrameS);
  EXPECT_NEAR(video.frames, integral * 30, 1.0) << "frames kept at the source's rate";
  EXPECT_NEAR(video.fps, 30.0, 0.01);

  runner.commands.clear();
  const std::string muxed = _render_clip_to_temp(clip, source, dir_, 7, true, 320, 240);
  const std::string video_only = at("clip_7_video_only.mp4");
  const std::string audio = at("clip_7_audio.aac");
  ASSERT_GE(runner.commands.size(), 3u);
  const Args& first = runner.commands.front();
  EXPECT_EQ(Args(first.end() - 12, first.end()),
            (Args{"-c:v", "libx264", "-an", "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709",
                  "-color_range", "tv", video_only}));
  EXPECT_EQ(runner.commands.back(), (Args{"ffmpeg", "-y", "-i", video_only, "-i", audio, "-map", "0:v", "-map", "1:a",
                                          "-c:v", "copy", "-af", _stereo_downmix_filter(), "-c:a", "aac",
                                          "-shortest", muxed}));
  const testing::ProbeInfo both = testing::probe(muxed);
  EXPECT_TRUE(both.has_audio);
  EXPECT_EQ(both.frames, video.frames);
  EXPECT_NEAR(both.duration_s, integral, kFrameS);
}

// Several clips in one run come out as the same files, byte for byte, as each encoded alone: sound kept,
// dropped for a muted clip, none in the source, a constant speed with its tempo, a video effect with a
// graded picture, and a VP9 source whose decoder is named before its input.
TEST_F(ClipEncodeMedia, ClipsSharingARunGetTheSegmentsTheyGetAlone) {
  const std::string talk = lavfi_source("testsrc2_4s_320x240_30_sine.mp4", "320x240", 4);
  const std::string silent = testing::media_fixture("testsrc2_1s_640x360_25_silent.mp4");
  struct Case {
    Clip clip;
    std::string source;
    bool has_audio;
  };
  std::vector<Case> cases = {
      {Clip{.id = "sound", .in_point_s = 0.5, .out_point_s = 0.6}, talk, true},
      {Clip{.id = "muted", .in_point_s = 1.0, .out_point_s = 1.2}, talk, false},
      {Clip{.id = "silent", .in_point_s = 0.2, .out_point_s = 0.4}, silent, false},
      {Clip{.id = "fast", .in_point_s = 2.0, .out_point_s = 2.5, .speed = 2.0}, talk, true},
      {Clip{.id = "graded", .in_point_s = 3.0, .out_point_s = 3.3}, talk, true},
      {Clip{.id = "vp9", .in_point_s = 0.1, .out_point_s = 0.3}, vp9_alpha_source(), false},
  };
  cases[4].clip.effects = Json::parse(R"([{"kind": "look", "filter": "hue=s=0"}])");
  cases[4].clip.color_grade_curve = Json::parse(R"([{"t_s": 0, "saturation": 0.5}, {"t_s": 0.3, "saturation": 1}])");

  const std::string alone_dir = at("alone"), shared_dir = at("shared");
  fs::create_directories(alone_dir);
  fs::create_directories(shared_dir);
  std::vector<SharedRunClip> shared;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    _render_clip_to_temp(c.clip, c.source, alone_dir, static_cast<int>(k) + 10, c.has_audio, 320, 240);
    shared.push_back({&c.clip, c.source, static_cast<int>(k) + 10, c.has_audio});
  }
  WatchedRunner runner;
  const std::vector<std::string> paths = _render_clips_in_one_run(shared, shared_dir, 320, 240);
  ASSERT_EQ(runner.commands.size(), 1u) << "one run for every clip";
  const Args& cmd = runner.commands[0];
  EXPECT_EQ(std::count(cmd.begin(), cmd.end(), "-i"), 6);
  EXPECT_EQ(Args(cmd.begin(), cmd.begin() + 5), (Args{"ffmpeg", "-y", "-threads", "1", "-ss"}));
  ASSERT_EQ(paths.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].clip.id.get<std::string>());
    const std::string name = "clip_" + std::to_string(k + 10) + ".mp4";
    EXPECT_EQ(paths[k], (fs::path(shared_dir) / name).string());
    EXPECT_EQ(digest::sha256_file_hex(paths[k]), digest::sha256_file_hex((fs::path(alone_dir) / name).string()));
  }
}

// A run that fails leaves none of its files and encodes its clips one by one: the clips before the bad one
// are written, the bad one fails with its own name and ffmpeg's words, and nothing after it starts.
TEST_F(ClipEncodeMedia, AFailedSharedRunEncodesItsClipsAloneAndNamesTheOneThatFails) {
  const std::string talk = lavfi_source("testsrc2_4s_320x240_30_sine.mp4", "320x240", 4);
  const Clip good{.id = "good", .in_point_s = 0.5, .out_point_s = 0.6};
  const Clip missing{.id = "missing", .in_point_s = 0.0, .out_point_s = 0.1};
  const Clip after{.id = "after", .in_point_s = 1.0, .out_point_s = 1.1};
  const std::vector<SharedRunClip> clips = {
      {&good, talk, 0, true}, {&missing, at("no_such_source.mp4"), 1, true}, {&after, talk, 2, true}};
  WatchedRunner runner;
  const std::string message = testing::failure_of<RenderError>([&] { _render_clips_in_one_run(clips, dir_, 320, 240); });
  EXPECT_EQ(message.rfind("Failed rendering clip 'missing': ", 0), 0u) << message;
  EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
  EXPECT_EQ(runner.commands.size(), 3u) << "the shared run, then the good clip and the missing one alone";
  EXPECT_TRUE(fs::exists(at("clip_0.mp4")));
  EXPECT_FALSE(fs::exists(at("clip_1.mp4")));
  EXPECT_FALSE(fs::exists(at("clip_2.mp4")));
  EXPECT_EQ(testing::probe(at("clip_0.mp4")).frames, 3);
}

}  // namespace
}  // namespace kovtan::timeline_render
