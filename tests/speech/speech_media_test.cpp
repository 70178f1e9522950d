// Speech recognition against the real parts: ffmpeg decoding real files, features checked against a numpy
// computation, ONNX Runtime running a generated CTC model, and the on-device provider behind the real
// video transcription tool.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "common/fsutil.h"
#include "common/model_contract.h"
#include "common/process.h"
#include "media_tools/transcribe_video.h"
#include "speech/audio_decode.h"
#include "speech/local_transcription_provider.h"
#include "speech/log_mel.h"
#include "speech/recognizer.h"
#include "support/build_cache.h"
#include "support/fake_tools.h"
#include "support/media_fixtures.h"
#include "support/speech_models.h"
#include "support/test_paths.h"

namespace kovtan::speech {
namespace {

namespace fs = std::filesystem;
using kovtan::testing::LaunchRecorder;
using kovtan::testing::ScopedEnv;
using kovtan::testing::ScopedLauncher;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

class SpeechMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kovtan::testing::make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp/speech");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string random_bytes_file() {
    std::string bytes(4096, '\0');
    uint32_t s = 99;
    for (char& c : bytes) {
      s = s * 1103515245u + 12345u;
      c = static_cast<char>(s >> 16);
    }
    const std::string path = root_ + "/noise.mp4";
    write_file(path, bytes);
    return path;
  }

  std::string root_;
};

TEST_F(SpeechMediaTest, DecodeReadsMono16kSamples) {
  struct Case {
    const char* fixture;
    std::optional<double> max_seconds;
    size_t expected;
    size_t tolerance;
  };
  const Case cases[] = {
      {"sine_1k_1s_16k_mono.wav", std::nullopt, 16000, 0},
      {"sine_1k_1s_16k_mono.wav", 0.5, 8000, 0},
      {"sine_440_2s_48k.wav", std::nullopt, 32000, 0},
      {"testsrc2_2s_320x240_30.mp4", std::nullopt, 32000, 400},  // stereo AAC: the codec's edges may differ a little
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const DecodedAudio a = decode_audio(kovtan::testing::media_fixture(c.fixture), c.max_seconds);
    EXPECT_EQ(a.returncode, 0) << a.stderr_tail;
    EXPECT_NEAR(static_cast<double>(a.samples.size()), static_cast<double>(c.expected), c.tolerance);
  }
}

TEST_F(SpeechMediaTest, DecodeOfAFileWithoutSoundGivesNoSamplesAndSaysWhy) {
  const DecodedAudio a = decode_audio(kovtan::testing::media_fixture("testsrc2_1s_640x360_25_silent.mp4"));
  EXPECT_TRUE(a.samples.empty());
  EXPECT_NE(a.returncode, 0);
  EXPECT_NE(a.stderr_tail.find("does not contain any stream"), std::string::npos) << a.stderr_tail;
}

TEST_F(SpeechMediaTest, DecodeOfGarbageReportsStatusAndMessage) {
  const DecodedAudio a = decode_audio(random_bytes_file());
  EXPECT_NE(a.returncode, 0);
  EXPECT_TRUE(a.samples.empty());
  EXPECT_NE(a.stderr_tail.find("Invalid data found when processing input"), std::string::npos) << a.stderr_tail;
}

// Where each burst of sound starts in decoded samples, in seconds: the first sample of a tenth of full scale
// or more after at least 0.1 s below it.
std::vector<double> burst_starts(const Samples& samples) {
  std::vector<double> starts;
  long quiet = SAMPLE_RATE;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(static_cast<int>(samples[i])) < 3277) {
      ++quiet;
      continue;
    }
    if (quiet >= SAMPLE_RATE / 10) starts.push_back(static_cast<double>(i) / SAMPLE_RATE);
    quiet = 0;
  }
  return starts;
}

// Bursts of 300 Hz at 0.3-0.7 s and 1.2-1.5 s of the sound's own time, 2 s long, at `rate`.
std::vector<std::string> two_bursts(int rate, const std::string& layout = "mono") {
  return {"-f", "lavfi", "-i",
          "aevalsrc=if(between(t\\,0.3\\,0.7)+between(t\\,1.2\\,1.5)\\,0.5*sin(2*PI*300*t)\\,0):s=" +
              std::to_string(rate) + ":d=2:c=" + layout};
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::string> kBlackPicture3s = {"-f", "lavfi", "-i", "color=c=black:s=160x90:r=25:d=3"};

TEST_F(SpeechMediaTest, SamplesSitOnTheRecordingsClock) {
  using kovtan::testing::custom_media_fixture;
  struct Case {
    const char* name;
    std::string file;
    std::vector<double> bursts_s;  // where the bursts are heard beside the picture
    double length_s;
  };
  const std::vector<std::string> h264 = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"};
  const Case cases[] = {
      {"sound starting 1 s after the picture",
       custom_media_fixture("late_sound.mp4", with(with(kBlackPicture3s, {"-itsoffset", "1"}),
                                                   with(two_bursts(48000), h264))),
       {1.3, 2.2}, 3.0},
      {"a 0.5 s hole in the sound at 1 s",
       custom_media_fixture("sound_hole.mp4",
                            with(with(kBlackPicture3s, two_bursts(48000)),
                                 with({"-af", "asetpts='if(gte(T,1.0),PTS+0.5/TB,PTS)'"}, h264))),
       {0.3, 1.7}, 2.5},
      {"a 60 ms hole", custom_media_fixture("sound_short_hole.mp4",
                            with(with(kBlackPicture3s, two_bursts(48000)),
                                 with({"-af", "asetpts='if(gte(T,1.0),PTS+0.06/TB,PTS)'"}, h264))),
       {0.3, 1.26}, 2.06},
      {"Matroska with a hole", custom_media_fixture("sound_hole.mkv",
                            with(with(kBlackPicture3s, two_bursts(48000)),
                                 {"-af", "asetpts='if(gte(T,1.0),PTS+0.5/TB,PTS)'", "-c:v", "libx264", "-c:a",
                                  "pcm_s16le"})),
       {0.3, 1.7}, 2.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedAudio a = decode_audio(c.file);
    ASSERT_EQ(a.returncode, 0) << a.stderr_tail;
    const std::vector<double> got = burst_starts(a.samples);
    ASSERT_EQ(got.size(), c.bursts_s.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.bursts_s[i], 0.03) << "burst " << i;
    EXPECT_NEAR(static_cast<double>(a.samples.size()) / SAMPLE_RATE, c.length_s, 0.03);
  }
}

// Files whose sound starts with the recording decode sample for sample as a plain decode gives them.
TEST_F(SpeechMediaTest, SoundThatStartsWithTheRecordingIsUnchanged) {
  using kovtan::testing::custom_media_fixture;
  const std::vector<std::string> cover = {"-f", "lavfi", "-i", "color=c=red:s=64x64:d=0.04"};
  const std::string files[] = {
      custom_media_fixture("bursts_5.1.m4a", with(two_bursts(48000, "5.1"), {"-c:a", "aac"})),
      custom_media_fixture("bursts_8k.wav", with(two_bursts(8000), {"-c:a", "pcm_s16le"})),
      custom_media_fixture("bursts_96k.flac", with(two_bursts(96000), {"-c:a", "flac"})),
      custom_media_fixture("bursts_cover.mp3", with(with(two_bursts(44100), cover),
                                                   {"-map", "0", "-map", "1", "-c:a", "libmp3lame", "-c:v", "mjpeg",
                                                    "-disposition:v", "attached_pic", "-frames:v", "1"})),
      custom_media_fixture("bursts_primed.m4a", with(two_bursts(48000), {"-c:a", "aac", "-use_editlist", "0"})),
      custom_media_fixture("bursts_with_picture.mp4",
                           with(with(kBlackPicture3s, two_bursts(48000)),
                                {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"})),
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const process::RunResult plain = process::run(
        {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", file, "-map", "0:a:0", "-ac", "1", "-ar", "16000", "-f",
         "s16le", "-"});
    ASSERT_EQ(plain.returncode, 0) << plain.err;
    const DecodedAudio a = decode_audio(file);
    ASSERT_EQ(a.samples.size() * 2, plain.out.size());
    EXPECT_EQ(std::memcmp(a.samples.data(), plain.out.data(), plain.out.size()), 0);
  }
}

TEST_F(SpeechMediaTest, DecodeArgumentsThroughTheLauncher) {
  struct Case {
    std::optional<double> max_seconds;
    std::vector<std::string> limit;  // what stands between "-ar" "16000" and "-f"
  };
  const Case cases[] = {{std::nullopt, {}}, {0.0, {}}, {7201.0, {"-t", "7201.0"}}, {2.5, {"-t", "2.5"}}};
  const std::string input = kovtan::testing::media_fixture("sine_1k_1s_16k_mono.wav");
  for (const Case& c : cases) {
    LaunchRecorder recorder;
    decode_audio(input, c.max_seconds);
    ASSERT_EQ(recorder.count(), 1u);
    std::vector<std::string> expected = {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", input, "-map", "0:a:0?",
                                         "-vn", "-af", "aresample=async=1:min_hard_comp=0.02:first_pts=0",
                                         "-ac", "1",
                                         "-ar", "16000"};
    expected.insert(expected.end(), c.limit.begin(), c.limit.end());
    expected.insert(expected.end(), {"-f", "s16le", "-"});
    EXPECT_EQ(recorder.commands()[0], expected);
  }
}

// A stand-in decoder that writes whatever a shell line writes, to see how the output is read.
process::Launcher shell_decoder(const std::string& line) {
  return [line](std::vector<std::string>, process::LaunchOptions opts) {
    return process::plain_launcher()({"/bin/sh", "-c", line}, opts);
  };
}

TEST_F(SpeechMediaTest, DecodeDropsAnOddByteAndKeepsTheEndOfStandardError) {
  {
    ScopedLauncher fake(shell_decoder("printf 'abcde'"));
    const DecodedAudio a = decode_audio("unused");
    EXPECT_EQ(a.samples, (Samples{0x6261, 0x6463}));  // little-endian "ab", "cd"; the odd "e" dropped
  }
  {
    // Both streams at once, each far beyond a pipe's buffer: reading one only would stall the child.
    ScopedLauncher fake(shell_decoder("i=0; while [ $i -lt 4000 ]; do echo \"line $i\" >&2; i=$((i+1)); done & "
                                      "head -c 1000001 /dev/zero; wait; echo 'the last words' >&2; exit 3"));
    const DecodedAudio a = decode_audio("unused");
    EXPECT_EQ(a.returncode, 3);
    EXPECT_EQ(a.samples.size(), 500000u);
    EXPECT_EQ(a.stderr_tail.size(), DECODE_STDERR_TAIL_CHARS);
    EXPECT_TRUE(a.stderr_tail.ends_with("line 3999\nthe last words\n")) << a.stderr_tail.substr(1400);
  }
}

// Deterministic test audio: a tone, a pause, a chord, a gliding tone; not a whole number of hops.
std::vector<float> varied_signal() {
  std::vector<float> x;
  const auto tone = [&](double seconds, std::vector<std::pair<double, double>> parts) {
    const size_t n = static_cast<size_t>(seconds * SAMPLE_RATE);
    for (size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / SAMPLE_RATE;
      double v = 0.0;
      for (auto [hz, amp] : parts) v += amp * std::sin(2.0 * std::numbers::pi * hz * t);
      x.push_back(static_cast<float>(v));
    }
  };
  tone(0.3, {{440.0, 0.3}});
  tone(0.2, {});
  tone(0.35, {{2500.0, 0.2}, {300.0, 0.1}, {6100.0, 0.05}});
  const size_t start = x.size();
  for (size_t i = 0; i < 2371; ++i) {
    const double t = static_cast<double>(i) / SAMPLE_RATE;
    x.push_back(static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * (200.0 + 3000.0 * t) * t)));
  }
  EXPECT_NE((x.size() - start) % HOP_LENGTH, 0u);
  return x;
}

TEST_F(SpeechMediaTest, LogMelMatchesANumpyComputation) {
  const std::vector<float> audio = varied_signal();
  const std::string in = root_ + "/audio.f32", out = root_ + "/feats.f32";
  write_file(in, std::string(reinterpret_cast<const char*>(audio.data()), audio.size() * sizeof(float)));
  const auto r = process::run({"/usr/bin/python3", kovtan::testing::source_dir() + "/tests/speech/log_mel_reference.py",
                               in, out},
                              120);
  ASSERT_EQ(r.returncode, 0) << r.err;
  const std::string ref_bytes = read_file(out);
  const FeatureMatrix f = log_mel(audio);
  ASSERT_EQ(ref_bytes.size(), f.data.size() * sizeof(float));
  std::vector<float> ref(f.data.size());
  std::memcpy(ref.data(), ref_bytes.data(), ref_bytes.size());
  double worst = 0.0;
  for (size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::abs(static_cast<double>(ref[i]) - f.data[i]));
  EXPECT_LE(worst, 1e-4);
  // Not a trivially zero matrix: the signal's bands really move.
  EXPECT_GT(*std::max_element(f.data.begin(), f.data.end()), 1.0f);
}

// 0.6 s of 300 Hz, 0.1 s of silence, 0.6 s of 3 kHz at half scale.
std::vector<float> low_then_high() {
  std::vector<float> x;
  for (int i = 0; i < 20800; ++i) {
    const double t = static_cast<double>(i) / SAMPLE_RATE;
    const double hz = t < 0.6 ? 300.0 : t < 0.7 ? 0.0 : 3000.0;
    x.push_back(static_cast<float>(hz == 0.0 ? 0.0 : 0.5 * std::sin(2.0 * std::numbers::pi * hz * t)));
  }
  return x;
}

Recognizer generated_recognizer() {
  const std::string dir = kovtan::testing::speech_models_dir();
  return Recognizer(read_file(dir + "/speech_en.onnx"), read_file(dir + "/speech_en_tokens.txt"), 2);
}

TEST_F(SpeechMediaTest, GeneratedModelHearsLowThenHigh) {
  const Recognizer rec = generated_recognizer();
  EXPECT_EQ(rec.vocab().blank, 0);
  const std::vector<float> audio = low_then_high();
  const auto spans = rec._tokens(audio);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].token, "\u2581lo");
  EXPECT_EQ(spans[1].token, "\u2581hi");

  const auto words = rec.words(audio, 2.0);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].word, "lo");
  EXPECT_EQ(words[1].word, "hi");
  EXPECT_NEAR(words[0].start, 2.0, 0.08);
  EXPECT_NEAR(words[1].start, 2.7, 0.08);
  EXPECT_LE(words[0].end, words[1].start);
  EXPECT_EQ(words[1].end, 3.3);  // the chunk's end
  for (const auto& w : words) EXPECT_GT(w.confidence, 0.5);
}

// The token list is the model's own text: a byte of it that is not UTF-8 comes out of the words as U+FFFD,
// so the transcript can always be posted.
TEST_F(SpeechMediaTest, TokenTextThatIsNotUtf8ComesOutAsReplacementCharacters) {
  const std::string dir = kovtan::testing::speech_models_dir();
  std::string tokens = read_file(dir + "/speech_en_tokens.txt");
  const std::string lo = "\u2581lo";
  const size_t at = tokens.find(lo);
  ASSERT_NE(at, std::string::npos) << tokens;
  tokens.replace(at, lo.size(), "\u2581l\xFFo");
  const Recognizer rec(read_file(dir + "/speech_en.onnx"), tokens, 2);
  const auto words = rec.words(low_then_high(), 0.0);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].word, "l\uFFFDo");
  EXPECT_EQ(words[1].word, "hi");
}

TEST_F(SpeechMediaTest, EmptyChunkStillRunsTheNetwork) {
  const Recognizer rec = generated_recognizer();
  EXPECT_TRUE(rec.words({}, 0.0).empty());
  EXPECT_GT(rec.network_seconds(), 0.0);
}

TEST_F(SpeechMediaTest, UnloadableModelIsAConstructionError) {
  try {
    Recognizer rec("not an onnx model", "<blk> 0\n");
    FAIL() << "built a recogniser from garbage";
  } catch (const SpeechError& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
}

// Networks that each break one rule of the contract in models/README.md are refused at construction, named
// by the file the caller gives.
TEST_F(SpeechMediaTest, BrokenNetworksAreRefusedNamingTheFileAndTheRule) {
  struct Case {
    std::string variant;
    std::string rule;
  };
  const Case cases[] = {
      {"breaks_input_name", "the model must have an input named 'audio_signal'; its inputs are 'features', 'length'"},
      {"breaks_input_count", "the model must take 2 inputs, not 3 ('audio_signal', 'length', 'sample_rate')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    const std::string dir = kovtan::testing::broken_speech_models_dir(c.variant);
    const std::string model = dir + "/speech_en.onnx";
    try {
      Recognizer rec(read_file(model), read_file(dir + "/speech_en_tokens.txt"), 1, model);
      ADD_FAILURE() << "accepted";
    } catch (const models::ModelContractError& e) {
      EXPECT_EQ(std::string(e.what()), model + ": " + c.rule + " (see \"Speech recogniser\" in models/README.md)");
    }
  }
}

class LocalProviderTest : public SpeechMediaTest {
 protected:
  void SetUp() override {
    SpeechMediaTest::SetUp();
    fs::create_directories(root_ + "/temp");
    fsutil::set_temp_dir(root_ + "/temp");
    install_local_transcription_provider();
  }
  void TearDown() override {
    llm_providers::set_transcription_provider_factory({});
    fsutil::set_temp_dir("");
    SpeechMediaTest::TearDown();
  }

  static std::string tone_video() { return kovtan::testing::lo_hi_recording(); }
};

TEST_F(LocalProviderTest, TranscribesAVideoThroughTheTool) {
  ScopedEnv models("KOVTAN_MODELS_DIR", kovtan::testing::speech_models_dir());
  for (const std::optional<std::string>& lang : {std::optional<std::string>{}, std::optional<std::string>{"en"},
                                                 std::optional<std::string>{"en-GB"}}) {
    SCOPED_TRACE(lang.value_or("(none)"));
    const ToolResult r = tools::transcribe_video(tone_video(), "unused-key", lang, true);
    ASSERT_TRUE(r.success()) << r.dumps();
    EXPECT_EQ(r.at("transcript"), "lo hi");
    const Json& words = r.at("words");
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0]["word"], "lo");
    EXPECT_NEAR(words[0]["start"].get<double>(), 0.0, 0.08);
    EXPECT_EQ(words[1]["word"], "hi");
    EXPECT_NEAR(words[1]["start"].get<double>(), 0.7, 0.08);
    EXPECT_FALSE(words[0].contains("speaker_id"));
  }
  EXPECT_TRUE(fs::is_empty(root_ + "/temp"));
}

TEST_F(LocalProviderTest, RefusalsAreFailureRecords) {
  const std::string models_dir = kovtan::testing::speech_models_dir();
  const std::string partial = root_ + "/partial_models", empty = root_ + "/no_models";
  fs::create_directories(partial);
  fs::create_directories(empty);
  fs::copy_file(models_dir + "/speech_en.onnx", partial + "/speech_en.onnx");
  struct Case {
    const char* name;
    std::string models;
    std::optional<std::string> language;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"French", models_dir, "fr", ENGLISH_ONLY_MESSAGE},
      {"not a region of English", models_dir, "eng", ENGLISH_ONLY_MESSAGE},
      {"no models", empty, std::nullopt,
       "the on-device speech model is not installed: " + empty + "/speech_en.onnx is missing"},
      {"no token list", partial, "en",
       "the on-device speech model is not installed: " + partial + "/speech_en_tokens.txt is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv models("KOVTAN_MODELS_DIR", c.models);
    const ToolResult r = tools::transcribe_video(tone_video(), std::nullopt, c.language, true);
    EXPECT_FALSE(r.success());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.operation(), "transcribe_video");
  }
}

TEST_F(LocalProviderTest, FailedDecodeIsAFailedAnswer) {
  ScopedEnv models("KOVTAN_MODELS_DIR", kovtan::testing::speech_models_dir());
  const auto answer = LocalTranscriptionProvider().transcribe(random_bytes_file(), std::nullopt, true);
  EXPECT_FALSE(answer.success);
  EXPECT_TRUE(answer.error.starts_with("audio decode failed: ")) << answer.error;
  EXPECT_NE(answer.error.find("Invalid data found when processing input"), std::string::npos) << answer.error;
}

}  // namespace
}  // namespace kovtan::speech
