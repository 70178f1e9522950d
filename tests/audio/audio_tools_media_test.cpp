// The one-shot audio tools on real media made with lavfi: the video passes untouched, the soundtrack keeps its
// level under an effect, effects over a silent video are heard in full without shortening it, presets filter
// as named, and an edit in place replaces its input.
#include "audio/audio_tools.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/fsutil.h"
#include "common/process.h"
#include "support/audio_measure.h"
#include "support/media_fixtures.h"

namespace kovtan::audio {
namespace {

namespace fs = std::filesystem;

std::string clip_with_tone(int hz, int seconds) {
  const std::string d = std::to_string(seconds);
  const std::string tone = "0.3*sin(2*PI*" + std::to_string(hz) + "*t)";
  return testing::custom_media_fixture(
      "tools_clip_" + std::to_string(hz) + "_" + d + "s.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=" + d, "-f", "lavfi", "-i",
       "aevalsrc=" + tone + "|" + tone + ":s=48000:d=" + d, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
       "yuv420p", "-c:a", "aac", "-b:a", "192k", "-shortest"});
}

std::string silent_clip(int seconds) {
  const std::string d = std::to_string(seconds);
  return testing::custom_media_fixture("tools_silent_" + d + "s.mp4",
                                       {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=" + d, "-c:v",
                                        "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-an"});
}

// A 0.3 s 3 kHz ping.
std::string ping() {
  return testing::custom_media_fixture("tools_ping_3k.wav", {"-f", "lavfi", "-i",
                                                             "aevalsrc=0.5*sin(2*PI*3000*t):s=48000:d=0.3", "-c:a",
                                                             "pcm_s16le"});
}

// The video stream's packets, by checksum.
std::string video_md5(const std::string& path) {
  const auto r = process::run({"ffmpeg", "-v", "error", "-i", path, "-map", "0:v", "-c", "copy", "-f", "md5", "-"}, 60);
  EXPECT_EQ(r.returncode, 0) << r.err;
  return r.out;
}

class AudioToolsMedia : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fsutil::make_private_dir(fsutil::temp_dir(), "audio_tools_media_"); }
  void TearDown() override { fsutil::remove_tree(dir_); }
  std::string out(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(AudioToolsMedia, EveryToolKeepsTheVideoPackets) {
  const std::string in = clip_with_tone(440, 2);
  const std::string reference = video_md5(in);
  struct Case {
    const char* name;
    ToolResult result;
  };
  const Case cases[] = {
      {"noise_reduction", noise_reduction(in, out("nr.mp4"))},
      {"normalize_loudness", normalize_loudness(in, out("ln.mp4"), "podcast")},
      {"apply_eq_preset", apply_eq_preset(in, out("eq.mp4"), "warm")},
      {"apply_parametric_eq",
       apply_parametric_eq(in, out("peq.mp4"), Json::array({{{"freq", 440}, {"gain_db", -6.0}}}))},
      {"add_sound_effect", add_sound_effect(in, out("sfx.mp4"), ping(), 0.5)},
      {"auto_place_sound_effects", auto_place_sound_effects(in, out("auto.mp4"), ping(), Json::array({0.2, 1.0}))},
  };
  int n = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(c.result.success()) << c.name << ": " << c.result.error().value_or("");
    const std::string written = out(std::vector<std::string>{"nr.mp4", "ln.mp4", "eq.mp4", "peq.mp4", "sfx.mp4",
                                                             "auto.mp4"}[n++]);
    EXPECT_EQ(video_md5(written), reference) << c.name;
    EXPECT_TRUE(testing::probe(written).has_audio) << c.name;
  }
}

TEST_F(AudioToolsMedia, TheSoundtrackKeepsItsLevelWhileAnEffectPlays) {
  const std::string in = clip_with_tone(440, 3);
  ASSERT_TRUE(add_sound_effect(in, out("sfx.mp4"), ping(), 1.0).success());
  // Below 1 kHz only the soundtrack's tone remains; the ping sits at 3 kHz.
  const std::string lows = "lowpass=f=1000,lowpass=f=1000";
  EXPECT_NEAR(testing::astats_db(out("sfx.mp4"), 1.0, 1.3, "RMS", lows),
              testing::astats_db(in, 1.0, 1.3, "RMS", lows), 0.5);
  EXPECT_GT(testing::astats_db(out("sfx.mp4"), 1.0, 1.3, "RMS"), testing::astats_db(in, 1.0, 1.3, "RMS") + 3.0);
}

TEST_F(AudioToolsMedia, EffectsOverASilentVideoAreHeardAndTheVideoKeepsItsLength) {
  const std::string in = silent_clip(5);
  ASSERT_TRUE(add_sound_effect(in, out("one.mp4"), ping(), 2.0).success());
  const testing::ProbeInfo one = testing::probe(out("one.mp4"));
  EXPECT_NEAR(one.duration_s, 5.0, 0.1);
  EXPECT_EQ(one.frames, 150);
  const auto s1 = testing::decoded_samples(out("one.mp4"));
  EXPECT_NEAR(testing::onset_s(s1, 0.1), 2.0, 0.03);

  ASSERT_TRUE(auto_place_sound_effects(in, out("two.mp4"), ping(), Json::array({0.5, 3.0})).success());
  EXPECT_NEAR(testing::probe(out("two.mp4")).duration_s, 5.0, 0.1);
  const auto s2 = testing::decoded_samples(out("two.mp4"));
  EXPECT_NEAR(testing::onset_s(s2, 0.1), 0.5, 0.03);
  EXPECT_NEAR(testing::onset_s(s2, 0.1, 1.0), 3.0, 0.03);
}

TEST_F(AudioToolsMedia, TelephoneCutsLowHumAndAnInPlaceEditReplacesItsInput) {
  const std::string in = clip_with_tone(100, 2);
  ASSERT_TRUE(apply_eq_preset(in, out("phone.mp4"), "telephone").success());
  EXPECT_LT(testing::astats_db(out("phone.mp4"), 0.3, 1.7, "RMS"), testing::astats_db(in, 0.3, 1.7, "RMS") - 20.0);

  const std::string edited = out("edit me.mp4");
  fs::copy_file(in, edited);
  const auto before = fs::file_size(edited);
  const ToolResult r = apply_eq_preset(edited, edited, "telephone");
  ASSERT_TRUE(r.success()) << r.error().value_or("");
  EXPECT_NE(fs::file_size(edited), before);
  EXPECT_LT(testing::astats_db(edited, 0.3, 1.7, "RMS"), testing::astats_db(in, 0.3, 1.7, "RMS") - 20.0);
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find("_fftmp"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace kovtan::audio
