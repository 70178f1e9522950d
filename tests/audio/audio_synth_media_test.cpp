// The WAV reader and the voice-file loader against the real ffmpeg: files ffmpeg writes read back as ffmpeg
// decodes them, a cue mix is a WAV ffmpeg accepts, and narration in other formats is converted first.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "audio/audio_synth.h"
#include "audio/wav_file.h"
#include "common/fsutil.h"
#include "common/process.h"
#include "support/build_cache.h"
#include "support/fake_tools.h"
#include "support/media_fixtures.h"
#include "support/test_paths.h"

namespace kovtan::audio_synth {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

class AudioSynthMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kovtan::testing::make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp/audio_synth");
    work_ = dir_ + "/work";
    fs::create_directories(work_);
    allow_voice_files({work_}, {});
    fsutil::set_temp_dir(work_);
  }
  void TearDown() override {
    fsutil::set_temp_dir("");
    clear_voice_file_access();
    fs::remove_all(dir_);
  }

  // ffmpeg's own decode of `input` as raw samples of `format` (u8, s16le, s32le, f32le, f64le).
  std::string raw_decode(const std::string& input, const std::string& format) {
    const std::string out = dir_ + "/decoded." + format;
    const auto r = process::run({"ffmpeg", "-v", "error", "-y", "-i", input, "-f", format, out}, 60.0);
    EXPECT_EQ(r.returncode, 0) << r.err;
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work_)) names.push_back(e.path().filename().string());
    return names;
  }

  std::string dir_, work_;
};

template <class T>
std::string bytes_of(const audio_dsp::WavSamples& samples) {
  const auto& v = std::get<std::vector<T>>(samples);
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

TEST_F(AudioSynthMedia, FilesFfmpegWritesReadBackAsItDecodesThem) {
  const std::string tone = "aevalsrc=exprs=0.9*sin(440*2*PI*t)-0.3*sin(97*2*PI*t):s=8000:d=0.4";
  const std::string six =
      "aevalsrc=exprs=sin(440*2*PI*t)|0.5*sin(330*2*PI*t)|0.25|-0.25*t|0.7*sin(50*2*PI*t)|-0.9:s=8000:d=0.3";
  struct Case {
    const char* codec;
    const char* source;
    const char* raw;  // ffmpeg's raw format with the element type read_wav returns
    std::size_t channels;
    std::string (*bytes)(const audio_dsp::WavSamples&);
  };
  const Case cases[] = {
      {"pcm_u8", tone.c_str(), "u8", 1, bytes_of<std::uint8_t>},
      {"pcm_s16le", tone.c_str(), "s16le", 1, bytes_of<std::int16_t>},
      {"pcm_s24le", tone.c_str(), "s32le", 1, bytes_of<std::int32_t>},
      {"pcm_s16le", six.c_str(), "s16le", 6, bytes_of<std::int16_t>},
      {"pcm_s32le", tone.c_str(), "s32le", 1, bytes_of<std::int32_t>},
      {"pcm_f32le", tone.c_str(), "f32le", 1, bytes_of<float>},
      {"pcm_f64le", six.c_str(), "f64le", 6, bytes_of<double>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " x" + std::to_string(c.channels));
    const std::string wav = kovtan::testing::custom_media_fixture(
        std::string(c.codec) + "_" + std::to_string(c.channels) + ".wav", {"-f", "lavfi", "-i", c.source, "-c:a", c.codec});
    const audio_dsp::WavData read = audio_dsp::read_wav(wav);
    EXPECT_EQ(read.rate, 8000);
    EXPECT_EQ(read.channels, c.channels);
    EXPECT_GT(read.frames(), 2000u);
    EXPECT_EQ(c.bytes(read.samples), raw_decode(wav, c.raw));
  }
}

TEST_F(AudioSynthMedia, ACueMixIsAFloatWavFfmpegAccepts) {
  const Signal mix = render_audio_cues({{{"type", "kick"}, {"at_time", 0.1}},
                                        {{"type", "chime"}, {"at_time", 0.3}},
                                        {{"type", "beat_pattern"}, {"beats", 2}, {"at_time", 0.5}}},
                                       2.0);
  const std::string path = dir_ + "/synth_audio.wav";
  audio_dsp::write_wav(path, SAMPLE_RATE, mix);
  const auto info = kovtan::testing::probe(path);
  EXPECT_EQ(info.acodec, "pcm_f32le");
  EXPECT_EQ(info.sample_rate, 44100);
  EXPECT_EQ(info.channels, 1);
  EXPECT_NEAR(info.duration_s, 2.0, 1e-3);
  const std::string raw = raw_decode(path, "f32le");
  ASSERT_EQ(raw.size(), mix.size() * sizeof(float));
  EXPECT_EQ(std::memcmp(raw.data(), mix.data(), raw.size()), 0);
}

TEST_F(AudioSynthMedia, StereoFlacVoiceIsConvertedAveragedAndResampled) {
  const std::string flac = kovtan::testing::custom_media_fixture(
      "voice_stereo_22k.flac", {"-f", "lavfi", "-i", "aevalsrc=exprs=0.8*sin(440*2*PI*t)|0:s=22050:d=1", "-c:a", "flac"});
  const std::string voice = work_ + "/narration.flac";
  fs::copy_file(flac, voice);

  kovtan::testing::LaunchRecorder launches;
  const Signal s = _load_voice_file(voice);
  EXPECT_EQ(s.size(), 44100u);  // 22050 frames at 22050 Hz
  float peak = 0;
  for (float v : s) peak = std::max(peak, std::abs(v));
  EXPECT_NEAR(peak, 0.4f, 0.01f);  // the mean of a 0.8 sine and silence
  ASSERT_EQ(launches.count(), 1u);
  const Args cmd = launches.commands()[0];
  ASSERT_EQ(cmd.size(), 7u);
  EXPECT_EQ(Args(cmd.begin(), cmd.begin() + 6), (Args{"ffmpeg", "-y", "-i", fs::canonical(voice).string(), "-ac", "1"}));
  EXPECT_EQ(fs::path(cmd[6]).parent_path(), fs::path(work_));
  EXPECT_EQ(fs::path(cmd[6]).extension(), ".wav");
  EXPECT_EQ(leftovers(), (std::vector<std::string>{"narration.flac"}));  // the conversion is gone

  const Signal mix = render_audio_cues({{{"type", "voice"}, {"audio_path", voice}, {"at_time", 1.5}}}, 2.0);
  EXPECT_EQ(Signal(mix.begin() + 66150, mix.end()), Signal(s.begin(), s.begin() + 22050));
}

TEST_F(AudioSynthMedia, AFailedConversionSaysSoAndLeavesNothing) {
  std::ofstream(work_ + "/noise.mp3") << "this is not an mp3 file at all";
  try {
    _load_voice_file(work_ + "/noise.mp3");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Could not transcode voice file to WAV: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(leftovers(), (std::vector<std::string>{"noise.mp3"}));
}

}  // namespace
}  // namespace kovtan::audio_synth
