// The clip encoders' ffmpeg commands, seen through a recording ffmpeg runner (no child starts): plain,
// retimed, still-image, audio and speed-curve clips, the order of the picture chain, and the refusals that
// come before any child.
#include "render/clip_encode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "color/lut3d_filter.h"
#include "common/errors.h"
#include "common/fsutil.h"
#include "media_tools/ffmpeg_runner.h"
#include "render/clip_audio.h"
#include "render/ramped_clip.h"
#include "render/speed_expr.h"
#include "support/fake_tools.h"

namespace kovtan::timeline_render {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using timeline::Clip;

const std::string kFit =
    "scale=w=min(1920\\,round(1080*dar)):h=min(1080\\,round(1920/dar)),pad=1920:1080:(ow-iw)/2:(oh-ih)/2,setsar=1";
// The sources here cannot be probed, so their pictures are written as BT.709 limited range at the chain's end
// (a plain limited-YUV source gets no such step: see the media tests); every opaque segment is tagged so.
const std::string kToBt709 = ",scale=out_color_matrix=bt709:out_range=tv,format=yuv420p";

// `cmd` with the BT.709 tags before its output (its last argument).
Args tagged(Args cmd) {
  cmd.insert(cmd.end() - 1, {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709",
                             "-color_range", "tv"});
  return cmd;
}

// Records every ffmpeg command and answers with a scripted result; no child starts.
class ScriptedRunner {
 public:
  explicit ScriptedRunner(ToolResult answer = ToolResult::ok()) : previous_(tools::get_ffmpeg_runner()) {
    tools::set_ffmpeg_runner([this, answer](const Args& cmd) {
      commands.push_back(cmd);
      return answer;
    });
  }
  ~ScriptedRunner() { tools::set_ffmpeg_runner(previous_); }
  std::vector<Args> commands;

 private:
  tools::FfmpegRunner previous_;
};

class ClipEncode : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fsutil::make_private_dir(::testing::TempDir(), "clip_encode_"); }
  void TearDown() override { fsutil::remove_tree(dir_); }
  std::string at(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  std::string dir_;
  testing::LaunchRecorder launches_;  // nothing here but a still's probe may start a child
};

Clip video_clip(Json speed = 1.0) {
  return Clip{.id = "c1", .in_point_s = 1.5, .out_point_s = 4.0, .speed = std::move(speed)};
}

TEST_F(ClipEncode, ConstantSpeedCommands) {
  const struct {
    const char* name;
    Json speed;
    bool has_audio;
    Args expected;  // "OUT" stands for the segment path
  } cases[] = {
      {"plain",
       1.0,
       false,
       tagged({"ffmpeg", "-y", "-ss", "1.5", "-t", "2.5", "-i", "/media/src.mp4", "-vf", kFit + kToBt709, "-c:v",
               "libx264", "-preset", "veryfast", "-threads", "0", "-an", "-fps_mode", "passthrough", "-enc_time_base",
               "-1", "OUT"})},
      {"audio at speed 1",
       1,
       true,
       tagged({"ffmpeg", "-y", "-ss", "1.5", "-t", "2.5", "-i", "/media/src.mp4", "-vf", kFit + kToBt709, "-af",
               "aresample=async=1:min_hard_comp=0.01:first_pts=0,aresample=out_chlayout=stereo:out_sample_fmt=fltp,apad=whole_dur=2.500000", "-c:v", "libx264",
               "-preset", "veryfast", "-threads", "0", "-c:a", "aac", "-fps_mode", "passthrough", "-enc_time_base",
               "-1", "OUT"})},
      {"speed 2",
       2,
       false,
       tagged({"ffmpeg", "-y", "-ss", "1.5", "-t", "2.5", "-i", "/media/src.mp4", "-vf",
               kFit + ",settb=AVTB,setpts=0.5*PTS" + kToBt709, "-c:v", "libx264", "-preset", "veryfast",
               "-threads", "0", "-an", "-fps_mode", "passthrough", "-enc_time_base", "-1", "OUT"})},
      {"speed 0.75",
       0.75,
       false,
       tagged({"ffmpeg", "-y", "-ss", "1.5", "-t", "2.5", "-i", "/media/src.mp4", "-vf",
               kFit + ",settb=AVTB,setpts=1.3333333333333333*PTS" + kToBt709, "-c:v", "libx264", "-preset",
               "veryfast", "-threads", "0", "-an", "-fps_mode", "passthrough", "-enc_time_base", "-1", "OUT"})},
  };
  for (const auto& c : cases) {
    ScriptedRunner runner;
    const std::string out =
        _render_clip_to_temp(video_clip(c.speed), "/media/src.mp4", dir_, 3, c.has_audio, 1920, 1080);
    EXPECT_EQ(out, at("clip_3.mp4")) << c.name;
    Args expected = c.expected;
    expected.back() = out;
    ASSERT_EQ(runner.commands.size(), 1u) << c.name;
    EXPECT_EQ(runner.commands[0], expected) << c.name;
  }
  // The only children are the source's probe (which fails here, so each encode asks again).
  for (const Args& launched : launches_.commands()) {
    EXPECT_EQ(launched.front(), "ffprobe");
    EXPECT_EQ(launched.back(), "/media/src.mp4");
  }
}

TEST_F(ClipEncode, RetimedAudioKeepsTheVideoLength) {
  ScriptedRunner runner;
  const Clip clip = video_clip(2);
  _render_clip_to_temp(clip, "/media/src.mp4", dir_, 4, true, 1920, 1080);
  const Args& cmd = runner.commands.at(0);
  const auto af = std::find(cmd.begin(), cmd.end(), "-af");
  ASSERT_NE(af, cmd.end());
  // Silence to the retimed length last: a range the source's sound does not reach still gets an audio stream.
  EXPECT_EQ(af[1], _continuous_sound_filter() + "," + _stereo_downmix_filter() + "," + _atempo_chain_for_speed(2) +
                       ",apad=whole_dur=1.250000");
  EXPECT_EQ(af[-1], kFit + ",settb=AVTB,setpts=0.5*PTS" + kToBt709);
  EXPECT_EQ(Args(af + 2, cmd.end()),
            tagged({"-c:v", "libx264", "-preset", "veryfast", "-threads", "0", "-c:a", "aac", "-fps_mode",
                    "passthrough", "-enc_time_base", "-1", at("clip_4.mp4")}));
}

TEST_F(ClipEncode, StillImageCommands) {
  const struct {
    Json fps;
    bool alpha;
    Args expected;
  } cases[] = {
      {30.0, false, tagged({"ffmpeg", "-y", "-loop", "1", "-i", "/media/still.png", "-t", "2.5", "-r", "30.0",
                            "-pix_fmt", "yuv420p", "-vf", kFit + kToBt709, "-c:v", "libx264", "-preset", "veryfast",
                            "-threads", "0", "-an", "OUT"})},
      {25, false, tagged({"ffmpeg", "-y", "-loop", "1", "-i", "/media/still.png", "-t", "2.5", "-r", "25",
                          "-pix_fmt", "yuv420p", "-vf", kFit + kToBt709, "-c:v", "libx264", "-preset", "veryfast",
                          "-threads", "0", "-an", "OUT"})},
      {29.97,
       true,
       {"ffmpeg",
        "-y",
        "-loop",
        "1",
        "-i",
        "/media/still.png",
        "-t",
        "2.5",
        "-r",
        "29.97",
        "-pix_fmt",
        "argb",
        "-vf",
        "scale=w=min(1920\\,round(1080*dar)):h=min(1080\\,round(1920/dar)),setsar=1,format=rgba,"
        "pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=black@0",
        "-c:v",
        "qtrle",
        "-threads",
        "0",
        "-an",
        "OUT"}},
  };
  for (const auto& c : cases) {
    ScriptedRunner runner;
    // Speed, speed curve and audio play no part for a still.
    Clip clip = video_clip(3);
    clip.speed_curve = Json::parse(R"([{"t_s": 0, "speed": 2}])");
    const std::string out =
        _render_clip_to_temp(clip, "/media/still.png", dir_, 0, true, 1920, 1080, true, c.fps, c.alpha);
    Args expected = c.expected;
    expected.back() = at(c.alpha ? "clip_0.mov" : "clip_0.mp4");
    EXPECT_EQ(out, expected.back());
    ASSERT_EQ(runner.commands.size(), 1u);
    EXPECT_EQ(runner.commands[0], expected);
  }
}

TEST_F(ClipEncode, PictureChainOrder) {
  Clip clip = video_clip(2);
  clip.effects = Json::parse(R"([
      {"kind": "audio", "filter": "volume=2"},
      {"kind": "look", "filter": "hue=s=0"},
      {"kind": "lut", "lut_key": "builtin:teal_orange", "intensity": 0.5, "filter": "hue=h=90"},
      {"filter": "boxblur=2:1"},
      {"kind": "Audio", "filter": "eq=gamma=1.1"},
      {"kind": "lut", "enabled": false, "lut_key": "builtin:noir"},
      {"kind": "other", "filter": ""}])");
  clip.color_grade_curve = Json::parse(R"([{"t_s": 1, "saturation": 0.5}])");
  ScriptedRunner runner;
  _render_clip_to_temp(clip, "/media/src.mp4", dir_, 0, false, 1920, 1080);
  const Args& cmd = runner.commands.at(0);
  const std::string chain = *(std::find(cmd.begin(), cmd.end(), "-vf") + 1);
  const auto luts = fs::path(dir_) / "luts";
  ASSERT_EQ(std::distance(fs::directory_iterator(luts), fs::directory_iterator{}), 1);
  const std::string lut_file = fs::directory_iterator(luts)->path().string();
  EXPECT_EQ(chain, kFit + ",settb=AVTB,setpts=0.5*PTS,hue=s=0," + color_lut::lut3d_filter(lut_file) +
                       ",boxblur=2:1,eq=gamma=1.1,eq=eval=frame:saturation='0.500000'" + kToBt709);

  // A second clip of the pass with the same LUT and intensity reads the same file.
  Clip other = video_clip();
  other.effects = Json::parse(R"([{"kind": "color_match", "lut_key": "builtin:teal_orange", "intensity": 0.5}])");
  _render_clip_to_temp(other, "/media/src.mp4", dir_, 1, false, 1920, 1080);
  EXPECT_EQ(runner.commands.at(1).at(9), kFit + "," + color_lut::lut3d_filter(lut_file) + kToBt709);
}

TEST_F(ClipEncode, GradeWithoutAnimatableSettingAddsNothing) {
  Clip clip = video_clip();
  clip.color_grade_curve = Json::parse(R"([{"t_s": 0}, {"t_s": 2, "exposure": 1}])");
  ScriptedRunner runner;
  _render_clip_to_temp(clip, "/media/src.mp4", dir_, 0, false, 1920, 1080);
  EXPECT_EQ(runner.commands.at(0).at(9), kFit + kToBt709);
}

TEST_F(ClipEncode, RampedVideoOnlyCommand) {
  Clip clip = video_clip(2);  // the constant speed gives way to the curve
  clip.speed_curve = Json::parse(R"([{"t_s": 0, "speed": 1}, {"t_s": 2, "speed": 1}, {"t_s": 4, "speed": 2}])");
  ScriptedRunner runner;
  const std::string out = _render_clip_to_temp(clip, "/media/src.mp4", dir_, 5, false, 1920, 1080);
  EXPECT_EQ(out, at("clip_5.mp4"));
  // The source's rate is unknown here (its probe fails), so the reach follows the speed alone; the frames
  // come out at the render rate, 30.0 by default.
  const std::string picked = _ramped_frame_pick_filters(clip.speed_curve, 0.0, 30.0, "30.0");
  ASSERT_EQ(runner.commands.size(), 1u);
  EXPECT_EQ(runner.commands[0], tagged({"ffmpeg", "-y", "-ss", "1.5", "-t", "2.5", "-i", "/media/src.mp4", "-vf",
                                        kFit + "," + picked + kToBt709, "-c:v", "libx264", "-an", out}));
  EXPECT_FALSE(fs::exists(at("clip_5_video_only.mp4")));
}

TEST_F(ClipEncode, RefusalsComeBeforeAnyChild) {
  auto with_curve = [](const char* curve) {
    Clip clip = video_clip();
    clip.speed_curve = Json::parse(curve);
    return clip;
  };
  Clip empty = video_clip();
  empty.out_point_s = 1.5;
  Clip quoted_id = video_clip(0);
  quoted_id.id = "it's";
  Clip bad_grade = video_clip();
  bad_grade.color_grade_curve = Json::parse(R"([{"contrast": 1.2}])");
  Clip bad_effect = video_clip();
  bad_effect.effects = Json::parse(R"([{"kind": "look", "filter": "movie=/etc/passwd"}])");
  const struct {
    Clip clip;
    bool is_image;
    std::string message;  // empty: only the kind of error is checked
  } cases[] = {
      {empty, false, "Clip 'c1' has a non-positive source duration (0.0) \u2014 nothing to render"},
      {empty, true, "Clip 'c1' has a non-positive source duration (0.0) \u2014 nothing to render"},
      {video_clip(0), false, "Clip 'c1' has speed 0, which cannot be played; give the clip a speed above 0."},
      {video_clip(-1.5), false, "Clip 'c1' has speed -1.5, which cannot be played; give the clip a speed above 0."},
      {quoted_id, false, "Clip \"it's\" has speed 0, which cannot be played; give the clip a speed above 0."},
      {with_curve(R"([{"t_s": 0, "speed": 1}, {"t_s": 1, "speed": 0}])"), false,
       "Clip 'c1' has a speed curve that cannot be played: the segment from point 1 to point 2 passes through "
       "speed 0."},
      {with_curve(R"([{"t_s": 0, "speed": 1}, {"t_s": 1}])"), false,
       "Clip 'c1' has a speed curve that cannot be played: point 2 has no \"speed\"."},
      {with_curve(R"([{"t_s": 0, "speed": 1}, {"t_s": 1, "speed": 1}, {"t_s": 2, "speed": -1}])"), false,
       "Clip 'c1' has a speed curve that cannot be played: the segment from point 2 to point 3 passes through "
       "speed 0."},
      {with_curve(R"([{"t_s": 0, "speed": 0}])"), false,
       "Clip 'c1' has a speed curve that cannot be played: point 1 has speed 0 (every point needs a speed above "
       "0)."},
      {with_curve(R"({"t_s": 0, "speed": 1})"), false,
       "Clip 'c1' has a speed curve that cannot be played: it is not a list of points."},
      {bad_grade, false, "Clip 'c1' has a colour grade curve that cannot be applied: point 1 has no \"t_s\"."},
      {bad_effect, false, ""},
  };
  ScriptedRunner runner;
  for (const auto& c : cases) {
    try {
      _render_clip_to_temp(c.clip, "/media/src.webm", dir_, 0, true, 1920, 1080, c.is_image);
      ADD_FAILURE() << "rendered " << c.message;
    } catch (const RenderError& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  EXPECT_EQ(launches_.count(), 0u);
  // A speed of 0 is fine where it is not read: a still, or a clip that follows its curve. (A still's one
  // probe, of its pixel format, is the only child here.)
  Clip still = video_clip(0);
  EXPECT_NO_THROW(_render_clip_to_temp(still, "/media/still.png", dir_, 0, false, 1920, 1080, true));
  EXPECT_EQ(runner.commands.size(), 1u);
  EXPECT_EQ(launches_.count(), 1u);
}

TEST_F(ClipEncode, FailedRunsCarryFfmpegsText) {
  ScriptedRunner runner(ToolResult::failure("moov atom not found\n"));
  Clip ramped = video_clip();
  ramped.speed_curve = Json::parse(R"([{"t_s": 0, "speed": 2}])");
  const struct {
    Clip clip;
    bool is_image;
    std::string message;
  } cases[] = {
      {video_clip(), false, "Failed rendering clip 'c1': moov atom not found\n"},
      {video_clip(), true, "Failed rendering image clip 'c1': moov atom not found\n"},
      {ramped, false, "Failed rendering ramped clip 'c1': moov atom not found\n"},
  };
  for (const auto& c : cases) {
    try {
      _render_clip_to_temp(c.clip, "/media/src.mp4", dir_, 0, true, 1920, 1080, c.is_image);
      ADD_FAILURE() << c.message;
    } catch (const RenderError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The ramped encode failed before any audio work.
  EXPECT_EQ(runner.commands.size(), 3u);
}

// Writes each command's output file, as ffmpeg has begun to when it fails, and fails the runs `fails` picks.
// A failed run's output is removed so that nothing truncated is left where a segment belongs.
class PartialWritingRunner {
 public:
  explicit PartialWritingRunner(std::function<bool(const Args&)> fails)
      : previous_(tools::get_ffmpeg_runner()), fails_(std::move(fails)) {
    tools::set_ffmpeg_runner([this](const Args& cmd) {
      commands.push_back(cmd);
      std::ofstream(cmd.back()) << "half a file";
      return fails_(cmd) ? ToolResult::failure("disk full\n") : ToolResult::ok();
    });
  }
  ~PartialWritingRunner() { tools::set_ffmpeg_runner(previous_); }
  std::vector<Args> commands;

 private:
  tools::FfmpegRunner previous_;
  std::function<bool(const Args&)> fails_;
};

TEST_F(ClipEncode, FailedRunsLeaveNoPartialFiles) {
  Clip ramped = video_clip();
  ramped.speed_curve = Json::parse(R"([{"t_s": 0, "speed": 2}])");
  const auto always = [](const Args&) { return true; };
  const auto mux_only = [](const Args& cmd) { return cmd.back().ends_with("clip_0.mp4"); };
  const struct {
    const char* name;
    Clip clip;
    bool is_image;
    bool has_audio;
    std::function<bool(const Args&)> fails;
  } cases[] = {
      {"constant speed", video_clip(), false, true, always},
      {"still", video_clip(), true, false, always},
      {"ramped picture", ramped, false, false, always},
      {"ramped mux after the picture", ramped, false, true, mux_only},
  };
  for (const auto& c : cases) {
    PartialWritingRunner runner(c.fails);
    EXPECT_THROW(_render_clip_to_temp(c.clip, "/media/src.mp4", dir_, 0, c.has_audio, 1920, 1080, c.is_image),
                 RenderError)
        << c.name;
    ASSERT_FALSE(runner.commands.empty()) << c.name;
    EXPECT_FALSE(fs::exists(at("clip_0.mp4"))) << c.name;
  }
  // Finished steps stay where a failure after them found them: the picture and the ramped audio.
  EXPECT_TRUE(fs::exists(at("clip_0_video_only.mp4")));
  EXPECT_TRUE(fs::exists(at("clip_0_audio.aac")));
}

}  // namespace
}  // namespace kovtan::timeline_render
