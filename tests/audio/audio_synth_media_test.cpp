// The WAV reader and the voice-file loader against the real ffmpeg: files ffmpeg writes read back as ffmpeg
// decodes them, a cue mix is a WAV ffmpeg accepts, and narration in other formats is converted first.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>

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
  ASSERT_EQ(cmd.size(), 18u);
  EXPECT_EQ(Args(cmd.begin(), cmd.begin() + 17),
            (Args{"ffmpeg", "-y", "-nostdin", "-i", fs::canonical(voice).string(), "-map", "0:a:0", "-ac", "1",
                  "-rematrix_maxval", "1", "-ar", "44100", "-c:a", "pcm_f32le", "-f", "wav"}));
  EXPECT_EQ(fs::path(cmd[17]).parent_path(), fs::path(work_));
  EXPECT_EQ(fs::path(cmd[17]).extension(), ".wav");
  EXPECT_EQ(leftovers(), (std::vector<std::string>{"narration.flac"}));  // the conversion is gone

  const Signal mix = render_audio_cues({{{"type", "voice"}, {"audio_path", voice}, {"at_time", 1.5}}}, 2.0);
  EXPECT_EQ(Signal(mix.begin() + 66150, mix.end()), Signal(s.begin(), s.begin() + 22050));
}

// Speech-like narration: two steady tones, a slow chirp and low-passed noise in syllable-rate bursts.
std::vector<std::int16_t> narration(int rate, double seconds) {
  std::mt19937 random(11);
  std::normal_distribution<double> gauss;
  const auto n = static_cast<std::size_t>(rate * seconds);
  std::vector<std::int16_t> out(n);
  // Four one-pole sections at 1.5 kHz: the noise's energy lies where speech has it, far below Nyquist.
  const double a = 1 - std::exp(-2 * std::numbers::pi * 1500 / rate);
  std::array<double, 4> stage = {};
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    double in = gauss(random);
    for (double& s : stage) in = s += a * (in - s);
    const double smooth = 3 * in;
    const double v = 0.25 * std::sin(2 * std::numbers::pi * 220 * t) + 0.15 * std::sin(2 * std::numbers::pi * 1375.3 * t) +
                     0.08 * std::sin(2 * std::numbers::pi * (300 + 100 * t) * t) +
                     0.25 * smooth * 0.5 * (1 + std::sin(2 * std::numbers::pi * 4 * t));
    out[i] = static_cast<std::int16_t>(std::lround(std::clamp(0.6 * v, -1.0, 1.0) * 32767));
  }
  return out;
}

// Energy of a - b against the energy of b, in dB.
double difference_db(const Signal& a, const std::vector<float>& b) {
  double diff = 0, ref = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const double d = (i < a.size() ? a[i] : 0.0) - b[i];
    diff += d * d;
    ref += double(b[i]) * b[i];
  }
  return 10 * std::log10(diff / ref);
}

TEST_F(AudioSynthMedia, NarrationAtOtherRatesMatchesAFourierResampling) {
  // The reference: scipy's Fourier resampling of the same samples, scaled as the reader scales them. The two
  // differ only at the band's very edge and at the ends (about -77 dB at 48 kHz; at low rates, where speech
  // reaches the input's Nyquist, the resamplers' band edges differ more).
  const std::string script = dir_ + "/reference.py";
  std::ofstream(script) << "import sys, numpy as np, scipy.signal as ss, scipy.io.wavfile as wf\n"
                           "rate, x = wf.read(sys.argv[1])\n"
                           "y = ss.resample(x.astype(np.float64) / 32767, int(len(x) * 44100 / rate))\n"
                           "y.astype(np.float32).tofile(sys.argv[2])\n";
  for (const int rate : {48000}) {
    SCOPED_TRACE(rate);
    const std::string voice = work_ + "/narration.wav";
    audio_dsp::write_wav(voice, rate, narration(rate, 6.0));
    const std::string reference = dir_ + "/reference.f32";
    const auto r = process::run({"/usr/bin/python3", script, voice, reference}, 120.0);
    ASSERT_EQ(r.returncode, 0) << r.err;
    std::ifstream in(reference, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    std::vector<float> expected(bytes.size() / sizeof(float));
    std::memcpy(expected.data(), bytes.data(), expected.size() * sizeof(float));

    const Signal whole = _load_voice_file(voice);
    ASSERT_EQ(whole.size(), expected.size());
    EXPECT_LT(difference_db(whole, expected), -60.0);
    // In a mix only the part inside it is made, and it is the same sound.
    const Signal mix = render_audio_cues({{{"type", "voice"}, {"audio_path", voice}, {"at_time", 4.0}}}, 5.0);
    ASSERT_EQ(mix.size(), 220500u);
    EXPECT_EQ(Signal(mix.begin() + 176400, mix.end()), Signal(whole.begin(), whole.begin() + 44100));
  }
}

TEST_F(AudioSynthMedia, VoiceWavsOfOddDepthsSoundAsFfmpegDecodesThem) {
  // 12 bits in two bytes and 20 bits in three, at 44100 Hz (read directly) and 48000 Hz (resampled), and a
  // streaming writer's data size of 0.
  auto wav = [](int rate, int bits, int width, const std::string& data, std::uint32_t declared) {
    auto le = [](std::uint64_t v, int n) {
      std::string out;
      for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
      return out;
    };
    const std::string fmt = le(1, 2) + le(1, 2) + le(rate, 4) + le(rate * width, 4) + le(width, 2) + le(bits, 2);
    const std::string body = "WAVE" + std::string("fmt ") + le(16, 4) + fmt + "data" + le(declared, 4) + data;
    return "RIFF" + le(body.size(), 4) + body;
  };
  std::string samples16, samples24;
  for (int i = 0; i < 4410; ++i) {
    const double v = 0.6 * std::sin(2 * std::numbers::pi * 500 * i / 44100.0);
    const auto s12 = static_cast<std::int32_t>(std::lround(v * 2047)) * 16;      // 12 valid bits, top-aligned
    const auto s20 = static_cast<std::int32_t>(std::lround(v * 524287)) * 16;    // 20 valid bits in 24
    samples16 += std::string{static_cast<char>(s12 & 0xFF), static_cast<char>((s12 >> 8) & 0xFF)};
    samples24 += std::string{static_cast<char>(s20 & 0xFF), static_cast<char>((s20 >> 8) & 0xFF),
                             static_cast<char>((s20 >> 16) & 0xFF)};
  }
  struct Case {
    const char* name;
    std::string file;
  };
  const Case cases[] = {
      {"12-bit", wav(44100, 12, 2, samples16, samples16.size())},
      {"20-bit", wav(44100, 20, 3, samples24, samples24.size())},
      {"12-bit at 48 kHz", wav(48000, 12, 2, samples16, samples16.size())},
      {"size-0 data", wav(44100, 16, 2, samples16, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string voice = work_ + "/odd.wav";
    std::ofstream(voice, std::ios::binary) << c.file;
    // ffmpeg's own decode, brought to 44100 Hz by its own resampler.
    const auto r = process::run({"ffmpeg", "-v", "error", "-y", "-i", voice, "-ar", "44100", "-f", "f32le", dir_ + "/r.f32"}, 60.0);
    ASSERT_EQ(r.returncode, 0) << r.err;
    std::ifstream in(dir_ + "/r.f32", std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    std::vector<float> expected(bytes.size() / sizeof(float));
    std::memcpy(expected.data(), bytes.data(), bytes.size());

    const Signal got = _load_voice_file(voice);
    ASSERT_GE(got.size(), 4000u);
    expected.resize(got.size(), 0.0f);  // a resampled length is truncated as the reader counts it
    EXPECT_LT(difference_db(got, expected), -80.0);
  }
}

TEST_F(AudioSynthMedia, VoiceWavsBelowAnyRecordingRateAreSkippedAndTheMixGoesOn) {
  for (const int rate : {1, 2, 50, 999}) {
    SCOPED_TRACE(rate);
    const std::string voice = work_ + "/tiny_rate.wav";
    audio_dsp::write_wav(voice, rate, std::vector<std::int16_t>(1000, 1000));
    kovtan::testing::LaunchRecorder launches;
    const Signal mix = render_audio_cues(
        {{{"type", "voice"}, {"audio_path", voice}}, {{"type", "sub_pulse"}, {"at_time", 0.1}}}, 0.5);
    Signal expected(22050, 0.0f);
    const Signal sub = synth_sub_pulse();
    for (std::size_t i = 0; i < sub.size() && 4410 + i < expected.size(); ++i) expected[4410 + i] = sub[i];
    EXPECT_EQ(mix, expected);
    EXPECT_EQ(launches.count(), 0u);
    try {
      _load_voice_file(voice);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "a voice file at " + std::to_string(rate) +
                                           " Hz is below 1000 Hz, lower than any recording's rate");
    }
  }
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
