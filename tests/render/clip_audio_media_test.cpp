// A clip's audio chain and its speed-ramped audio through the real ffmpeg: lengths at extreme speeds, the
// loudness first pass over the clip's own input, and ramped audio that keeps in step with the ramped video.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "audio/effect_builders.h"
#include "audio/ffmpeg_dialect.h"
#include "audio/loudness.h"
#include "common/errors.h"
#include "common/process.h"
#include "render/clip_audio.h"
#include "support/audio_measure.h"
#include "support/build_cache.h"
#include "support/fake_tools.h"
#include "support/media_fixtures.h"
#include "support/test_paths.h"

namespace kovtan::timeline_render {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;
using timeline::Clip;

std::string joined(const Texts& chain) {
  std::string out;
  for (const auto& f : chain) out += (out.empty() ? "" : ",") + f;
  return out;
}

// Seconds of audio a file decodes to (48 kHz mono samples counted), whatever its container says.
double decoded_seconds(const std::string& path) {
  const auto r = process::run({"ffmpeg", "-v", "error", "-i", path, "-vn", "-ac", "1", "-ar", "48000", "-f", "s16le",
                               "-"},
                              120.0);
  EXPECT_EQ(r.returncode, 0) << r.err;
  return static_cast<double>(r.out.size()) / 2.0 / 48000.0;
}

class ClipAudioMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kovtan::testing::make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp/clip_audio");
    source_ = kovtan::testing::custom_media_fixture(
        "sine_330_12s_44k_stereo.m4a",
        {"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=44100:duration=12", "-ac", "2", "-c:a", "aac"});
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Encodes the clip's source range through `chain` the way a clip encode applies it.
  std::string render(const Texts& input_args, const Texts& chain, const std::string& name) {
    Texts cmd = {"ffmpeg", "-hide_banner", "-y"};
    cmd.insert(cmd.end(), input_args.begin(), input_args.end());
    if (!chain.empty()) cmd.insert(cmd.end(), {"-af", joined(chain)});
    cmd.insert(cmd.end(), {"-vn", "-c:a", "aac", dir_ + "/" + name});
    const auto r = process::run(cmd, 300.0);
    EXPECT_EQ(r.returncode, 0) << joined(chain) << "\n" << r.err;
    return dir_ + "/" + name;
  }

  std::string dir_, source_;
};

TEST_F(ClipAudioMedia, ExtremeSpeedsRenderTheExpectedLength) {
  for (double speed : {0.1, 0.3, 3.0, 8.0}) {
    const Clip clip{.id = "c1", .in_point_s = 2.0, .out_point_s = 4.0, .speed = speed};
    const Texts input = {"-ss", "2.0", "-t", "2.0", "-i", source_};
    const auto chain = _clip_audio_filters(clip, "c0", input, true);
    const auto out = render(input, chain, "speed_" + std::to_string(speed) + ".m4a");
    // atempo leaves out a few milliseconds of the input's last window in each stage, which the stages after it
    // stretch further (0.17 s of 20 s at 0.1x); an AAC frame (23 ms) is the rest of the slack.
    const double expected = clip.timeline_duration_s();
    EXPECT_NEAR(decoded_seconds(out), expected, 0.03 + 0.01 * expected) << "speed " << speed << ": " << joined(chain);
  }
}

TEST_F(ClipAudioMedia, LoudnessIsMeasuredOnceOverTheStretchedInputThenApplied) {
  audio::ffmpeg_dialect();  // settle the ffmpeg questions outside the recorded launches
  const Json effects = Json::array({
      {{"kind", "audio"}, {"tag", "gain"}, {"filter", "volume=0.9"}},
      {{"kind", "audio"}, {"tag", "loudness"}, {"filter", audio::build_loudness_filter("podcast")}},
      {{"kind", "audio"}, {"tag", "compressor"}, {"filter", audio::build_compressor_filter()}},
  });
  const Clip clip{.id = "c1", .in_point_s = 1.0, .out_point_s = 7.0, .speed = 2.0, .effects = effects};
  const Texts input = {"-ss", "1.0", "-t", "6.0", "-i", source_};
  kovtan::testing::LaunchRecorder launches;
  const auto chain = _clip_audio_filters(clip, "c0", input, true);
  const auto runs = launches.commands();
  ASSERT_EQ(runs.size(), 1u);
  const auto& run = runs[0];
  // The measurement hears the stereo sound that plays.
  EXPECT_EQ(run[run.size() - 4], _stereo_downmix_filter() + ",atempo=2.0," + audio::build_compressor_filter() +
                                     ",loudnorm=I=-16.0:TP=-1.5:LRA=11.0:print_format=json");
  ASSERT_EQ(chain.size(), 5u);
  EXPECT_EQ(chain[0], _stereo_downmix_filter());
  EXPECT_EQ(chain[1], "atempo=2.0");
  EXPECT_NE(chain[3].find(":linear=true,"), std::string::npos) << chain[3];
  EXPECT_EQ(chain[4], "volume=0.9");

  const auto out = render(input, chain, "loud.m4a");
  EXPECT_NEAR(decoded_seconds(out), 3.0, 0.05);
  const auto level = audio::measure_loudness({"-i", out}, {}, audio::build_loudness_filter("podcast"));
  ASSERT_TRUE(level.has_value());
  EXPECT_NEAR(level->input_i, -16.0 + 20.0 * std::log10(0.9), 1.0);  // the target, then the gain after it
}

TEST_F(ClipAudioMedia, RampedAudioKeepsInStepWithTheRampedVideo) {
  const Json curve = Json::array({{{"t_s", 0.0}, {"speed", 1.0}},
                                  {{"t_s", 4.0}, {"speed", 2.0}},
                                  {{"t_s", 10.0}, {"speed", 0.5}}});
  const Clip clip{.id = "c1", .in_point_s = 1.0, .out_point_s = 11.0, .speed_curve = curve};
  const std::string path = _render_ramped_speed_audio(clip, source_, dir_, 2);
  EXPECT_EQ(path, dir_ + "/clip_2_audio.aac");
  // One stretch straight into the file: no pieces or lists are left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"clip_2_audio.aac"});
  const auto info = kovtan::testing::probe(path);
  EXPECT_EQ(info.acodec, "aac");
  // The ramped video lasts the curve's exact time; the sound does too, to within the encoder's last frame.
  EXPECT_NEAR(decoded_seconds(path), clip.timeline_duration_s(), 1024.0 / 44100.0);
  // Heard all through: the tone in every tenth of a second.
  const std::vector<float> sound = kovtan::testing::decoded_samples(path);
  for (double from = 0.0; from + 0.1 <= clip.timeline_duration_s(); from += 0.1) {
    EXPECT_GT(kovtan::testing::window_rms_db(sound, from, from + 0.1), -30.0) << "silent from " << from << " s";
  }

  // The file serves as the input of the clip's effect chain without a speed stage, as the clip encoder uses it.
  const auto chain = _clip_audio_filters(clip, "c0", Texts{"-i", path}, false);
  EXPECT_EQ(chain, Texts{_stereo_downmix_filter()});
}

TEST_F(ClipAudioMedia, RampedAudioFailuresNameTheClip) {
  const Clip no_curve{.id = "c9", .in_point_s = 0.0, .out_point_s = 2.0, .speed_curve = Json::array()};
  try {
    _render_ramped_speed_audio(no_curve, source_, dir_, 0);
    FAIL() << "an empty curve rendered";
  } catch (const RenderError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Ramped audio for clip 'c9' has nothing to play: no speed ramp point lies within its source.");
  }
  const Clip ramp{.id = "c9", .in_point_s = 0.0, .out_point_s = 1.0,
                  .speed_curve = Json::array({{{"t_s", 0.0}, {"speed", 1.0}}})};
  try {
    _render_ramped_speed_audio(ramp, dir_ + "/missing.mp4", dir_, 1);
    FAIL() << "a missing source rendered";
  } catch (const RenderError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Ramped audio failed for clip 'c9': ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace kovtan::timeline_render
