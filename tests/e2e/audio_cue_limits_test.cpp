// The audio road of a render with the inputs that used to break it: very short and shrunk clip fades,
// narration WAVs at absurd rates, of odd bit depths or with a streaming writer's data size, and cues far
// longer than the mix. The real kovtan-engine against the loopback stand-in; the delivered sound is measured.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "support/audio_measure.h"
#include "support/media_fixtures.h"
#include "support/render_job_harness.h"

namespace kovtan::testing {
namespace {

namespace fs = std::filesystem;

// Amplitude of the `hz` component of the decoded sound between two times.
double component_level(const std::vector<float>& s, double hz, double from_s, double to_s) {
  return tone_amplitude(s, kMeasureRate, hz, from_s, to_s);
}

std::string le_bytes(std::uint64_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// A mono PCM WAV of 0.3 s of a `hz` tone at 44100 Hz, `bits` valid bits in `width`-byte containers, whose
// data chunk declares `declared` bytes (the true size when negative).
std::string odd_depth_wav(int hz, int bits, int width, long long declared = -1) {
  std::string data;
  for (int i = 0; i < 13230; ++i) {
    const double v = 0.5 * std::sin(2 * std::numbers::pi * hz * i / 44100.0);
    const long long top = std::llround(v * ((1LL << (bits - 1)) - 1)) << (8 * width - bits);
    data += le_bytes(static_cast<std::uint64_t>(top), width);
  }
  const std::string fmt = le_bytes(1, 2) + le_bytes(1, 2) + le_bytes(44100, 4) + le_bytes(44100 * width, 4) + le_bytes(width, 2) + le_bytes(bits, 2);
  const std::string body = "WAVE" + std::string("fmt ") + le_bytes(16, 4) + fmt + "data" +
                           le_bytes(declared < 0 ? data.size() : static_cast<std::uint64_t>(declared), 4) + data;
  return "RIFF" + le_bytes(body.size(), 4) + body;
}

// A mono 16-bit WAV of `frames` equal samples at `rate` (any rate the header can hold).
std::string flat_wav(int rate, int frames) {
  const std::string data = [&] {
    std::string d;
    for (int i = 0; i < frames; ++i) d += le_bytes(8000, 2);
    return d;
  }();
  const std::string fmt = le_bytes(1, 2) + le_bytes(1, 2) + le_bytes(rate, 4) + le_bytes(rate * 2, 4) + le_bytes(2, 2) + le_bytes(16, 2);
  const std::string body = "WAVE" + std::string("fmt ") + le_bytes(16, 4) + fmt + "data" + le_bytes(data.size(), 4) + data;
  return "RIFF" + le_bytes(body.size(), 4) + body;
}

class AudioCueLimits : public RenderJobHarness {
 protected:
  // Renders `seconds` of picture with an audio-cue layer of `cues`, and an audio track of `audio_clips` (on
  // asset "tone", a steady 1 kHz tone). Voice files go in the job's cache folder.
  EngineRun render(double seconds, const Json& cues, const Json& audio_clips = Json::array()) {
    const std::string d = std::to_string(static_cast<int>(std::ceil(seconds)));
    const std::string picture = custom_media_fixture(
        "cue_limits_picture_" + d + "s.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=" + d,
                                              "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-an"});
    const std::string tone = custom_media_fixture(
        "cue_limits_tone_1k.m4a", {"-f", "lavfi", "-i", "aevalsrc=0.4*sin(2*PI*1000*t)|0.4*sin(2*PI*1000*t):s=48000:d=6",
                                   "-c:a", "aac", "-b:a", "192k"});
    Json tracks = Json::array({{{"id", "pictures"}, {"kind", "video"}, {"index", 0},
                                {"clips", Json::array({clip("p", "pic", 0.0, seconds, 0.0)})}}});
    if (!audio_clips.empty()) {
      tracks.push_back({{"id", "music"}, {"kind", "audio"}, {"index", 1}, {"clips", audio_clips}});
    }
    if (!cues.empty()) {
      const Json cue_clip = {{"id", "cues"}, {"source_kind", "shape"}, {"in_point_s", 0.0}, {"out_point_s", seconds},
                             {"timeline_start_s", 0.0}, {"generator", {{"type", "audio_cue"}, {"cues", cues}}}};
      tracks.push_back({{"id", "sfx"}, {"kind", "overlay"}, {"index", 2}, {"clips", Json::array({cue_clip})}});
    }
    const Json tl = {{"_id", "tl_cues"}, {"width", 320}, {"height", 180}, {"fps", 30}, {"tracks", tracks}};
    return run(request(payload_with_sources(tl, {{"pic", picture}, {"tone", tone}}),
                       {{"cache_dir", cache().string()}}),
               240);
  }

  fs::path cache() const { return dir_ / "cache"; }
  std::string voice(const std::string& name, const std::string& bytes) {
    fs::create_directories(cache());
    const fs::path path = cache() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
};

TEST_F(AudioCueLimits, VeryShortAndShrunkFadesAreNoLongRamps) {
  // Entries as the editor stores them; the render refits the fades to each clip's length.
  const Json short_in = {{"kind", "audio"}, {"tag", "fade"}, {"filter", "anull"}, {"params", {{"fade_in_s", 0.0003}}}};
  const Json shrunk = {{"kind", "audio"}, {"tag", "fade"}, {"filter", "anull"},
                       {"params", {{"fade_in_s", 0.002}, {"fade_out_s", 5000}}}};
  const Json clips = Json::array({clip("a", "tone", 0.0, 2.0, 0.0, {{"effects", Json::array({short_in})}}),
                                  clip("b", "tone", 0.0, 2.0, 2.5, {{"effects", Json::array({shrunk})}}),
                                  clip("c", "tone", 0.0, 1.0, 5.0)});
  const EngineRun out = render(6.5, Json::array(), clips);
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  const auto s = decoded_samples(output_.string());
  // A clip's first 20 ms as loud as those of the clip without a fade: a fade written with a length of 0
  // would have ramped over a whole second (1 % of full level at 10 ms).
  const double steady = component_level(s, 1000, 0.5, 1.0);
  const double plain_onset = component_level(s, 1000, 5.001, 5.021);
  ASSERT_GT(steady, 0.2);
  EXPECT_NEAR(component_level(s, 1000, 0.001, 0.021), plain_onset, 0.1 * steady);
  EXPECT_NEAR(component_level(s, 1000, 0.021, 0.041), steady, 0.1 * steady);
  // The shrunk clip: its fade-in has no length left; its fade-out spans the whole clip.
  EXPECT_NEAR(component_level(s, 1000, 2.501, 2.521), plain_onset, 0.1 * steady);
  EXPECT_NEAR(component_level(s, 1000, 3.45, 3.55), 0.5 * steady, 0.1 * steady);
}

TEST_F(AudioCueLimits, OddVoiceFilesAreReadOrSkippedAndTheOtherCuesSound) {
  const Json cues = Json::array({
      {{"type", "voice"}, {"audio_path", voice("two_hz.wav", flat_wav(2, 2000))}, {"at_time", 0.1}},
      {{"type", "voice"}, {"audio_path", voice("fifty_hz.wav", flat_wav(50, 2000))}, {"at_time", 0.2}},
      {{"type", "kick"}, {"at_time", 0.3}},
      {{"type", "voice"}, {"audio_path", voice("twelve.wav", odd_depth_wav(700, 12, 2))}, {"at_time", 1.0}},
      {{"type", "voice"}, {"audio_path", voice("twenty.wav", odd_depth_wav(1700, 20, 3))}, {"at_time", 1.5}},
      {{"type", "voice"}, {"audio_path", voice("streamed.wav", odd_depth_wav(2900, 16, 2, 0))}, {"at_time", 2.0}},
  });
  const EngineRun out = render(3.0, cues);
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  for (const char* name : {"two_hz.wav", "fifty_hz.wav"}) {
    EXPECT_NE(out.err.find(std::string(name) + "': a voice file at "), std::string::npos) << out.err;
  }
  const auto s = decoded_samples(output_.string());
  EXPECT_LT(window_rms_db(s, 0.02, 0.28), -50);  // nothing of the skipped files
  EXPECT_GT(window_rms_db(s, 0.3, 0.5), -30);    // the kick
  struct Tone {
    double hz, at;
  };
  for (const Tone t : {Tone{700, 1.0}, Tone{1700, 1.5}, Tone{2900, 2.0}}) {
    // Each narration at its level of 0.5 from its first to its last sample (the size-0 file read whole).
    EXPECT_NEAR(component_level(s, t.hz, t.at + 0.03, t.at + 0.27), 0.5, 0.05) << t.hz;
    EXPECT_LT(component_level(s, t.hz, t.at + 0.32, t.at + 0.45), 0.01) << t.hz;
  }
}

TEST_F(AudioCueLimits, CuesLongerThanTheMixSoundUntilItsEnd) {
  Json pattern = {{"type", "beat_pattern"}, {"beats", 4000}, {"with_kick", false}, {"with_hat", false},
                  {"with_pluck", {2500}}, {"at_time", 2.0}};
  const Json cues = Json::array({{{"type", "kick"}, {"at_time", 0.1}},
                                 {{"type", "riser"}, {"duration", 90}, {"at_time", 0.5}},
                                 pattern});
  const EngineRun out = render(4.0, cues);
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  const auto s = decoded_samples(output_.string());
  EXPECT_GT(window_rms_db(s, 0.1, 0.3), -30);  // the kick
  // The riser, 90 s long, rises from near silence: a second into it, its first hundredths of level are there.
  EXPECT_GT(window_rms_db(s, 1.6, 1.95), -70);
  EXPECT_LT(window_rms_db(s, 1.6, 1.95), -40);
  // The pattern's plucks, two a second at 128 bpm, until the end.
  EXPECT_LT(component_level(s, 2500, 1.0, 1.95), 0.003);
  EXPECT_GT(component_level(s, 2500, 3.5, 3.95), 0.01);
}

}  // namespace
}  // namespace kovtan::testing
