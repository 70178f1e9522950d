// An audio-cue layer rendered by the real kovtan-engine: a synthesised kick and a narration file from the
// request's cache folder are heard at their times in the delivered MP4, and a narration file outside the
// job's folders is left out with a warning.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "common/process.h"
#include "support/audio_measure.h"
#include "support/capsule_factory.h"
#include "support/engine_runner.h"
#include "support/media_fixtures.h"
#include "support/service_standin.h"
#include "support/test_paths.h"

namespace kovtan::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kRate = 44100;

// The output's sound as mono float samples at 44100 Hz, decoded by ffmpeg.
std::vector<float> decoded_audio(const fs::path& video, const fs::path& raw) {
  const auto r = process::run(
      {"ffmpeg", "-v", "error", "-y", "-i", video.string(), "-vn", "-ac", "1", "-ar", "44100", "-f", "f32le", raw.string()},
      60.0);
  EXPECT_EQ(r.returncode, 0) << r.err;
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

double rms(const std::vector<float>& s, double from_s, double to_s) {
  const auto a = static_cast<std::size_t>(from_s * kRate), b = std::min(s.size(), static_cast<std::size_t>(to_s * kRate));
  double sum = 0;
  for (std::size_t i = a; i < b; ++i) sum += double(s[i]) * s[i];
  return b > a ? std::sqrt(sum / double(b - a)) : 0.0;
}

// Amplitude of the `hz` component between two times.
double tone_level(const std::vector<float>& s, double hz, double from_s, double to_s) {
  return tone_amplitude(s, kRate, hz, from_s, to_s);
}

class AudioCueRender : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(kovtan::testing::binary_dir()) / "e2e-audio-cues";
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "cache");
    fs::create_directories(dir_ / "elsewhere");
    standin_.script(kTicket + "heartbeat", {Reply(200)});
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string tone_wav(int hz) {
    return custom_media_fixture("voice_" + std::to_string(hz) + "hz_0.3s.wav",
                                {"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(hz) + ":sample_rate=44100:duration=0.3",
                                 "-c:a", "pcm_s16le"});
  }

  ServiceStandin standin_;
  fs::path dir_;
};

TEST_F(AudioCueRender, CuesAreHeardAtTheirTimesAndOutsideVoicesAreLeftOut) {
  const fs::path voice = dir_ / "cache" / "narration.wav";
  const fs::path stranger = dir_ / "elsewhere" / "stranger.wav";
  fs::copy_file(tone_wav(1000), voice);
  fs::copy_file(tone_wav(3000), stranger);

  Json p = base_payload("render", standin_.base_url());
  const std::string red = media_fixture("red_1s_320x240.mp4");
  Json base_clips = Json::array();
  for (int i = 0; i < 2; ++i) {
    base_clips.push_back({{"id", "red" + std::to_string(i)}, {"source_asset_id", "red"}, {"in_point_s", 0.0},
                          {"out_point_s", 1.0}, {"timeline_start_s", double(i)}});
  }
  const Json cues = Json::array({
      {{"type", "kick"}, {"at_time", 0.5}},
      {{"type", "voice"}, {"audio_path", voice.string()}, {"at_time", 1.0}},
      {{"type", "voice"}, {"audio_path", stranger.string()}, {"at_time", 0.2}},
  });
  const Json cue_clip = {{"id", "cues"}, {"source_kind", "shape"}, {"in_point_s", 0.0}, {"out_point_s", 2.0},
                         {"timeline_start_s", 0.0}, {"generator", {{"type", "audio_cue"}, {"cues", cues}}}};
  p["timeline"] = {{"_id", "tl_cues"}, {"width", 320}, {"height", 240}, {"fps", 30},
                   {"tracks", Json::array({{{"id", "base"}, {"kind", "video"}, {"index", 0}, {"clips", base_clips}},
                                           {{"id", "sfx"}, {"kind", "overlay"}, {"index", 1},
                                            {"clips", Json::array({cue_clip})}}})}};
  p["docs"] = {{"assets", {{"red", {{"_id", "red"}, {"kind", "video"}, {"content_type", "video/mp4"},
                                    {"storage_key", "uploads/red.mp4"}, {"stored_path", "red.mp4"},
                                    {"size_bytes", static_cast<long long>(fs::file_size(red))}}}}}};
  p["urls"]["uploads/red.mp4"] = standin_.serve_file("red.mp4", red);

  const fs::path target = dir_ / "out" / "render.mp4";
  EngineRunOptions opts;
  opts.stdin_text = json::dumps(job_request(p, {{"output_path", target.string()},
                                                {"work_root", (dir_ / "work").string()},
                                                {"cache_dir", (dir_ / "cache").string()},
                                                {"hardware_encode", false}})) +
                    "\n";
  opts.env["KOVTAN_ENGINE_DEV_VERIFY_KEY"] = dev_verify_key_b64();
  opts.timeout_s = 180;
  const EngineRun run = run_engine({"render"}, opts);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.err.find(stranger.string()), std::string::npos) << run.err;  // the warning names the path

  const ProbeInfo info = probe(target.string());
  ASSERT_TRUE(info.has_audio);
  EXPECT_EQ(info.acodec, "aac");
  // The cues are made at 44.1 kHz mono; the export keeps its own 48 kHz stereo.
  EXPECT_EQ(info.sample_rate, 48000);
  EXPECT_EQ(info.channels, 2);
  const std::vector<float> sound = decoded_audio(target, dir_ / "sound.f32");
  ASSERT_GT(sound.size(), static_cast<std::size_t>(1.9 * kRate));

  EXPECT_LT(rms(sound, 0.02, 0.47), 0.002);          // nothing before the kick: the stranger is not there
  EXPECT_LT(tone_level(sound, 3000, 0.0, 2.0), 0.002);
  EXPECT_GT(rms(sound, 0.5, 0.7), 0.05);             // the kick
  EXPECT_LT(rms(sound, 0.85, 0.98), 0.01);           // its tail has died away before the narration
  EXPECT_GT(tone_level(sound, 1000, 1.03, 1.27), 0.1);  // the narration, from the cache folder
  EXPECT_LT(tone_level(sound, 1000, 0.3, 0.98), 0.01);
  EXPECT_LT(rms(sound, 1.35, 1.95), 0.002);
}

}  // namespace
}  // namespace kovtan::testing
