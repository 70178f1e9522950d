// The audio filter texts against the real ffmpeg: the reverb graph runs inside an ordinary chain, and the two
// loudness passes measure a tone, bring it to the target, and give up on silence.
#include <gtest/gtest.h>

#include <filesystem>

#include "audio/effect_builders.h"
#include "audio/effect_planner.h"
#include "audio/loudness.h"
#include "audio/reverb_graph.h"
#include "common/process.h"
#include "support/build_cache.h"
#include "support/fake_tools.h"
#include "support/media_fixtures.h"
#include "support/test_paths.h"

namespace kovtan::audio {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

class AudioEffectsMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kovtan::testing::make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp/audio_effects");
    tone_ = kovtan::testing::media_fixture("sine_440_2s_48k.wav");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs `-af chain` over `input` into a WAV file; returns its path.
  std::string filtered(const std::string& input, const std::string& chain, const std::string& name) {
    const std::string out = dir_ + "/" + name;
    const auto r = process::run({"ffmpeg", "-hide_banner", "-y", "-i", input, "-af", chain, out}, 120.0);
    EXPECT_EQ(r.returncode, 0) << r.err;
    return out;
  }

  std::string dir_, tone_;
};

TEST_F(AudioEffectsMedia, ReverbGraphRunsInsideAChainWithTheInstalledFfmpeg) {
  set_ffmpeg_dialect(std::nullopt);  // ask the ffmpeg on PATH, as a render does
  const Json effects = Json::array({
      {{"kind", "noise_reduction"}, {"filter", build_noise_reduction_track_filter()}},
      {{"kind", "reverb"}, {"filter", build_reverb_filter(0.8, 0.3, 0.5, 0.7)}},
      {{"kind", "gain"}, {"filter", "volume=0.8"}},
  });
  const AudioPlan plan = plan_audio_effects(effects, "track", "t0");
  ASSERT_EQ(plan.pre.size(), 3u);
  std::string chain;
  for (const auto& f : plan.pre) chain += (chain.empty() ? "" : ",") + f;
  const auto out = filtered(tone_, chain, "reverb.wav");
  const auto info = kovtan::testing::probe(out);
  EXPECT_TRUE(info.has_audio);
  EXPECT_NEAR(info.duration_s, 2.0, 0.01);  // the mix lasts as long as the dry signal
}

TEST_F(AudioEffectsMedia, ToneIsMeasuredAndTheSecondPassReachesTheTarget) {
  const std::string descriptor = build_loudness_filter("podcast");
  const auto first = measure_loudness({"-i", tone_}, {}, descriptor);
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(first->input_i, -40.0);
  EXPECT_LT(first->input_i, -10.0);

  const std::string second = build_linear_loudnorm(descriptor, first);
  EXPECT_NE(second.find(":linear=true,"), std::string::npos) << second;
  const auto normalised = filtered(tone_, second, "normalised.wav");
  const auto again = measure_loudness({"-i", normalised}, {}, descriptor);
  ASSERT_TRUE(again.has_value());
  EXPECT_NEAR(again->input_i, -16.0, 1.0);
}

TEST_F(AudioEffectsMedia, MeasurementStartsThroughTheLauncherWithThePreFilters) {
  kovtan::testing::LaunchRecorder recorder;
  const auto measured = measure_loudness({"-i", tone_}, {"volume=0.5", "", "highpass=f=60"}, "loudnorm=I=-16:LRA=7");
  EXPECT_TRUE(measured.has_value());
  ASSERT_EQ(recorder.count(), 1u);
  EXPECT_EQ(recorder.commands()[0],
            (Args{"ffmpeg", "-hide_banner", "-nostats", "-i", tone_, "-vn", "-af",
                  "volume=0.5,highpass=f=60,loudnorm=I=-16.0:TP=-1.5:LRA=7.0:print_format=json", "-f", "null", "-"}));
}

TEST_F(AudioEffectsMedia, NoMeasurementWithoutAUsableReport) {
  const std::string silence = kovtan::testing::custom_media_fixture(
      "silence_2s_48k.wav", {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono", "-t", "2", "-c:a", "pcm_s16le"});
  const std::string descriptor = build_loudness_filter();
  EXPECT_EQ(measure_loudness({"-i", silence}, {}, descriptor), std::nullopt);
  EXPECT_EQ(measure_loudness({"-i", dir_ + "/missing.wav"}, {}, descriptor), std::nullopt);
  EXPECT_EQ(measure_loudness({"-i", tone_}, {"nosuchfilter"}, descriptor), std::nullopt);
  {
    kovtan::testing::ScopedEnv no_path("PATH", std::string(dir_));  // ffmpeg cannot be started at all
    EXPECT_EQ(measure_loudness({"-i", tone_}, {}, descriptor), std::nullopt);
  }
  // Without a measurement the second pass still runs, as a dynamic loudnorm.
  const auto out = filtered(silence, build_linear_loudnorm(descriptor, std::nullopt), "dynamic.wav");
  EXPECT_NEAR(kovtan::testing::probe(out).duration_s, 2.0, 0.05);
}

}  // namespace
}  // namespace kovtan::audio
