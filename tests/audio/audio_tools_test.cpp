// The one-shot audio tools' argument lists, filter texts, results and refusals, with ffmpeg runs recorded
// instead of started and probes answered from file names; the tool schemas against their golden file; the
// voiceover tool with a fake voice provider.
#include "audio/audio_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "audio/audio_tool_schemas.h"
#include "audio/voice_providers.h"
#include "common/fsutil.h"
#include "support/fake_media.h"
#include "support/fake_tools.h"
#include "support/test_paths.h"

namespace kovtan::audio {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

Texts af_run(const std::string& filter) {
  return {"ffmpeg", "-y", "-i", "/in/clip.mp4", "-af", filter, "-c:v", "copy", "/out/clip.mp4"};
}

class AudioToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fsutil::make_private_dir(fsutil::temp_dir(), "audio_tools_test_");
    sfx_ = dir_ + "/whoosh.wav";
    std::ofstream(sfx_) << "RIFF";
  }
  void TearDown() override { fsutil::remove_tree(dir_); }
  std::string dir_, sfx_;
  testing::FakeProbes probes_;
};

TEST_F(AudioToolsTest, NoiseReductionClampsTheStrength) {
  struct Case {
    Json strength;
    const char* filter;
    double echoed;
  };
  const Case cases[] = {{0.5, "afftdn=nf=-35.0", 0.5}, {2, "afftdn=nf=-20.0", 1.0}, {-1, "afftdn=nf=-50.0", 0.0},
                        {0.25, "afftdn=nf=-42.5", 0.25}, {1, "afftdn=nf=-20.0", 1.0}};
  for (const Case& c : cases) {
    testing::RecordingFfmpeg ffmpeg;
    const ToolResult r = noise_reduction("/in/clip.mp4", "/out/clip.mp4", c.strength);
    ASSERT_EQ(ffmpeg.runs.size(), 1u);
    EXPECT_EQ(ffmpeg.runs[0], af_run(c.filter));
    EXPECT_EQ(r.dumps(), json::dumps({{"success", true}, {"error", nullptr}, {"operation", "noise_reduction"},
                                      {"params", {{"strength", c.echoed}}}}));
    EXPECT_TRUE(r.at("params")["strength"].is_number_float());
  }
}

TEST_F(AudioToolsTest, NormalizeLoudnessUsesTheOverrideOrTheNamedTarget) {
  struct Case {
    Json target, target_lufs;
    const char* filter;
    Json lufs;
  };
  const Case cases[] = {
      {"youtube", nullptr, "loudnorm=I=-14.0:TP=-1.5:LRA=11", -14.0},
      {"podcast", nullptr, "loudnorm=I=-16.0:TP=-1.5:LRA=11", -16.0},
      {"radio", nullptr, "loudnorm=I=-14.0:TP=-1.5:LRA=11", -14.0},
      {"podcast", -20, "loudnorm=I=-20:TP=-1.5:LRA=11", -20},
      {"youtube", 0, "loudnorm=I=0:TP=-1.5:LRA=11", 0},
  };
  for (const Case& c : cases) {
    testing::RecordingFfmpeg ffmpeg;
    const ToolResult r = normalize_loudness("/in/clip.mp4", "/out/clip.mp4", c.target, c.target_lufs);
    EXPECT_EQ(ffmpeg.runs.at(0), af_run(c.filter));
    EXPECT_EQ(r.at("params").dump(), Json({{"target", c.target}, {"lufs", c.lufs}}).dump());
  }
}

TEST_F(AudioToolsTest, PresetsAndBandsBecomeTheirChains) {
  for (const auto& [name, chain] : EQ_PRESETS) {
    testing::RecordingFfmpeg ffmpeg;
    const ToolResult r = apply_eq_preset("/in/clip.mp4", "/out/clip.mp4", std::string(name));
    EXPECT_EQ(ffmpeg.runs.at(0), af_run(std::string(chain)));
    EXPECT_EQ(r.at("params"), Json({{"preset", name}}));
  }
  EXPECT_EQ(EQ_PRESET_NAMES(),
            (Texts{"voice_clarity", "podcast", "warm", "bass_boost", "smooth_highs", "telephone"}));
  testing::RecordingFfmpeg ffmpeg;
  const Json bands = Json::array({{{"freq", 3000}, {"gain_db", 4}, {"width", 1.0}}});
  const ToolResult r = apply_parametric_eq("/in/clip.mp4", "/out/clip.mp4", bands);
  EXPECT_EQ(ffmpeg.runs.at(0), af_run("equalizer=f=3000:t=q:w=1.0:g=4"));
  EXPECT_EQ(r.at("params"), Json({{"bands", bands}}));
  EXPECT_THROW(apply_parametric_eq("/in/clip.mp4", "/out/clip.mp4", Json::array({{{"gain_db", 4}}})),
               std::invalid_argument);
  EXPECT_EQ(ffmpeg.runs.size(), 1u);
}

TEST_F(AudioToolsTest, RefusalsCarryThreeKeysAndStartNothing) {
  testing::RecordingFfmpeg ffmpeg;
  struct Case {
    ToolResult result;
    Json expected;
  };
  const Case cases[] = {
      {apply_eq_preset("/in/clip.mp4", "/out/clip.mp4", "Warm"),
       {{"success", false},
        {"error",
         "Unknown EQ preset 'Warm'. Choose from: ['voice_clarity', 'podcast', 'warm', 'bass_boost', 'smooth_highs', "
         "'telephone']"},
        {"operation", "apply_eq_preset"}}},
      {apply_parametric_eq("/in/clip.mp4", "/out/clip.mp4", Json::array()),
       {{"success", false}, {"error", "bands cannot be empty"}, {"operation", "apply_parametric_eq"}}},
      {apply_parametric_eq("/in/clip.mp4", "/out/clip.mp4", nullptr),
       {{"success", false}, {"error", "bands cannot be empty"}, {"operation", "apply_parametric_eq"}}},
      {add_sound_effect("/in/clip.mp4", "/out/clip.mp4", dir_ + "/none.wav", 1.0),
       {{"success", false}, {"error", "SFX file not found: " + dir_ + "/none.wav"}, {"operation", "add_sound_effect"}}},
      {auto_place_sound_effects("/in/clip.mp4", "/out/clip.mp4", dir_ + "/none.wav", Json::array({1.0})),
       {{"success", false},
        {"error", "SFX file not found: " + dir_ + "/none.wav"},
        {"operation", "auto_place_sound_effects"}}},
      {auto_place_sound_effects("/in/clip.mp4", "/out/clip.mp4", sfx_, Json::array()),
       {{"success", false}, {"error", "at_times is empty"}, {"operation", "auto_place_sound_effects"}}},
      {auto_place_sound_effects("/in/clip.mp4", "/out/clip.mp4", sfx_, nullptr),
       {{"success", false}, {"error", "at_times is empty"}, {"operation", "auto_place_sound_effects"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result.dumps(), json::dumps(c.expected));
  EXPECT_TRUE(ffmpeg.runs.empty());
  EXPECT_TRUE(probes_.probed().empty());
}

TEST_F(AudioToolsTest, NumbersThatAreNotFiniteNumbersAreRefusedBeforeAnyRun) {
  testing::RecordingFfmpeg ffmpeg;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Json& bad : {Json(true), Json("1.0"), Json(nan), Json::array({1})}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(noise_reduction("/in/a.mp4", "/out/a.mp4", bad), std::invalid_argument);
    EXPECT_THROW(normalize_loudness("/in/a.mp4", "/out/a.mp4", "youtube", bad), std::invalid_argument);
    EXPECT_THROW(add_sound_effect("/in/a.mp4", "/out/a.mp4", sfx_, bad), std::invalid_argument);
    EXPECT_THROW(add_sound_effect("/in/a.mp4", "/out/a.mp4", sfx_, 1.0, bad), std::invalid_argument);
    EXPECT_THROW(auto_place_sound_effects("/in/a.mp4", "/out/a.mp4", sfx_, Json::array({1.0, bad})),
                 std::invalid_argument);
  }
  // A time whose delay does not fit in 64 bits, and a list that is not a list.
  EXPECT_THROW(add_sound_effect("/in/a.mp4", "/out/a.mp4", sfx_, 1e300), std::invalid_argument);
  EXPECT_THROW(auto_place_sound_effects("/in/a.mp4", "/out/a.mp4", sfx_, Json::array({-1e300})), std::invalid_argument);
  EXPECT_THROW(auto_place_sound_effects("/in/a.mp4", "/out/a.mp4", sfx_, 2.0), std::invalid_argument);
  EXPECT_THROW(noise_reduction("/in/a.mp4", "/out/a.mp4", nullptr), std::invalid_argument);
  EXPECT_TRUE(ffmpeg.runs.empty());
  EXPECT_TRUE(probes_.probed().empty());
}

TEST_F(AudioToolsTest, ASoundEffectIsDelayedToItsTimeAndMixedAtFullLevel) {
  struct Case {
    const char* what;
    std::string input;
    Json at_time, volume;
    std::string graph;
    bool shortest;
  };
  const Case cases[] = {
      {"with audio", "/in/tone.mp4", 1.2345, 1.0,
       "[1:a]adelay=1234|1234:all=1,volume=1.0[sfx];[0:a][sfx]amix=inputs=2:duration=first:dropout_transition=0:"
       "normalize=0[aout]",
       false},
      {"1.005 s is 1004 ms", "/in/tone.mp4", 1.005, 2,
       "[1:a]adelay=1004|1004:all=1,volume=2[sfx];[0:a][sfx]amix=inputs=2:duration=first:dropout_transition=0:"
       "normalize=0[aout]",
       false},
      {"before the start: no delay", "/in/silent.mp4", -3, 0.5, "[1:a]adelay=0|0:all=1,volume=0.5,apad[aout]", true},
  };
  for (const Case& c : cases) {
    testing::RecordingFfmpeg ffmpeg;
    const ToolResult r = add_sound_effect(c.input, "/out/x.mp4", sfx_, c.at_time, c.volume);
    Texts expected{"ffmpeg", "-y",  "-i",   c.input, "-i",     sfx_, "-filter_complex", c.graph,
                   "-map",   "0:v", "-map", "[aout]", "-c:v", "copy"};
    if (c.shortest) expected.push_back("-shortest");
    expected.push_back("/out/x.mp4");
    ASSERT_EQ(ffmpeg.runs.size(), 1u) << c.what;
    EXPECT_EQ(ffmpeg.runs[0], expected) << c.what;
    EXPECT_EQ(r.at("params").dump(), Json({{"sfx_path", sfx_}, {"at_time", c.at_time}, {"volume", c.volume}}).dump());
  }
}

TEST_F(AudioToolsTest, AutoPlacedEffectsKeepTheirOrderOneInputEach) {
  {
    testing::RecordingFfmpeg ffmpeg;
    const ToolResult r = auto_place_sound_effects("/in/tone.mp4", "/out/x.mp4", sfx_, Json::array({2.0, 0.5}));
    EXPECT_EQ(ffmpeg.runs.at(0),
              (Texts{"ffmpeg", "-y", "-i", "/in/tone.mp4", "-i", sfx_, "-i", sfx_, "-filter_complex",
                     "[1:a]adelay=2000|2000:all=1,volume=1.0[d0];[2:a]adelay=500|500:all=1,volume=1.0[d1];"
                     "[0:a][d0][d1]amix=inputs=3:duration=first:dropout_transition=0:normalize=0[aout]",
                     "-map", "0:v", "-map", "[aout]", "-c:v", "copy", "/out/x.mp4"}));
    EXPECT_EQ(r.at("params").dump(), Json({{"sfx_path", sfx_}, {"count", 2}}).dump());
  }
  {
    testing::RecordingFfmpeg ffmpeg;
    const ToolResult r = auto_place_sound_effects("/in/silent.mp4", "/out/x.mp4", sfx_, Json::array({1, 1}), 3);
    EXPECT_EQ(ffmpeg.runs.at(0),
              (Texts{"ffmpeg", "-y", "-i", "/in/silent.mp4", "-i", sfx_, "-i", sfx_, "-filter_complex",
                     "[1:a]adelay=1000|1000:all=1,volume=3[d0];[2:a]adelay=1000|1000:all=1,volume=3[d1];"
                     "[d0][d1]amix=inputs=2:duration=longest:dropout_transition=0:normalize=0,apad[aout]",
                     "-map", "0:v", "-map", "[aout]", "-c:v", "copy", "-shortest", "/out/x.mp4"}));
    EXPECT_EQ(r.at("params")["count"], 2);
  }
  testing::RecordingFfmpeg ffmpeg;
  auto_place_sound_effects("/in/silent.mp4", "/out/x.mp4", sfx_, Json::array({0.25}));
  EXPECT_NE(ffmpeg.runs.at(0)[7].find("[d0]amix=inputs=1:"), std::string::npos) << ffmpeg.runs.at(0)[7];
}

TEST_F(AudioToolsTest, FfmpegFailuresStillCarryOperationAndParams) {
  testing::RecordingFfmpeg ffmpeg([](const Texts&) { return true; });
  const ToolResult r = apply_eq_preset("/in/clip.mp4", "/out/clip.mp4", "telephone");
  EXPECT_EQ(r.dumps(), json::dumps({{"success", false}, {"error", "ffmpeg said no"}, {"operation", "apply_eq_preset"},
                                    {"params", {{"preset", "telephone"}}}}));
}

TEST(AudioToolSchemas, MatchTheGoldenFile) {
  std::ifstream in(kovtan::testing::source_dir() + "/tests/audio/data/audio_tools_schema.json");
  std::stringstream text;
  text << in.rdbuf();
  const Json golden = Json::parse(text.str());
  EXPECT_EQ(json::dumps(AUDIO_TOOLS()), json::dumps(golden));
}

// Speaks by writing the text into a file of its own; remembers what it was given.
class FakeVoice : public voice_providers::VoiceProvider {
 public:
  explicit FakeVoice(std::string dir) : dir_(std::move(dir)) {}
  std::string DEFAULT_VOICE_ID() const override { return "narrator-1"; }
  std::string key_web_host() const override { return "voices.example"; }
  voice_providers::SpeechResult generate_speech(const std::string& text, const std::string& voice_id,
                                                const std::string& api_key) override {
    seen_voice = voice_id;
    seen_key = api_key;
    if (text == "fail") return {false, "the voice service said no", ""};
    const std::string path = dir_ + "/spoken.mp3";
    std::ofstream(path) << text;
    return {true, "", path};
  }
  std::string seen_voice, seen_key;

 private:
  std::string dir_;
};

class VoiceoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fsutil::make_private_dir(fsutil::temp_dir(), "voiceover_test_");
    voice_ = std::make_shared<FakeVoice>(dir_);
    previous_ = voice_providers::set_voice_provider_factory([this] { return voice_; });
  }
  void TearDown() override {
    voice_providers::set_voice_provider_factory(previous_);
    fsutil::remove_tree(dir_);
  }
  std::string dir_;
  std::shared_ptr<FakeVoice> voice_;
  voice_providers::VoiceProviderFactory previous_;
  testing::ScopedEnv env_{"ELEVENLABS_API_KEY", std::nullopt};
};

TEST_F(VoiceoverTest, TheKeyGatesTheCallAndReachesOnlyTheProvider) {
  const ToolResult refused = generate_voiceover("hello", dir_ + "/out.mp3", std::nullopt, "");
  EXPECT_EQ(refused.dumps(), json::dumps({{"success", false},
                                          {"error",
                                           "ELEVENLABS_API_KEY not set. Get a free key at voices.example and add "
                                           "ELEVENLABS_API_KEY=your_key to .env"},
                                          {"operation", "generate_voiceover"}}));
  ::testing::internal::CaptureStderr();
  const ToolResult done = generate_voiceover("\u00e9\u00e9\u00e9\u00e9\u00e9", dir_ + "/out.mp3", "", "sk-secret-123");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(done.dumps(), json::dumps({{"success", true},
                                       {"error", nullptr},
                                       {"operation", "generate_voiceover"},
                                       {"output_path", dir_ + "/out.mp3"},
                                       {"params", {{"voice_id", "narrator-1"}, {"text_length", 5}}}}));
  EXPECT_EQ(voice_->seen_key, "sk-secret-123");
  EXPECT_EQ(voice_->seen_voice, "narrator-1");
  EXPECT_EQ(logged.find("sk-secret-123"), std::string::npos);
  EXPECT_EQ(done.dumps().find("sk-secret-123"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ + "/spoken.mp3"));
  EXPECT_TRUE(fs::exists(dir_ + "/out.mp3"));

  testing::ScopedEnv from_env("ELEVENLABS_API_KEY", "env-key");
  EXPECT_TRUE(generate_voiceover("hi", dir_ + "/out2.mp3", "alto").success());
  EXPECT_EQ(voice_->seen_key, "env-key");
  EXPECT_EQ(voice_->seen_voice, "alto");
}

TEST_F(VoiceoverTest, ProviderAndMoveFailuresComeBackAsResults) {
  const ToolResult failed = generate_voiceover("fail", dir_ + "/out.mp3", std::nullopt, "k");
  EXPECT_EQ(failed.dumps(), json::dumps({{"success", false},
                                         {"error", "the voice service said no"},
                                         {"operation", "generate_voiceover"}}));
  std::ofstream(dir_ + "/a_file") << "x";
  const ToolResult unmoved = generate_voiceover("hello", dir_ + "/a_file/out.mp3", std::nullopt, "k");
  EXPECT_FALSE(unmoved.success());
  EXPECT_EQ(unmoved.error()->rfind("Failed writing voiceover audio: ", 0), 0u) << *unmoved.error();
  EXPECT_FALSE(fs::exists(dir_ + "/spoken.mp3"));  // the provider's file does not stay behind

  voice_providers::set_voice_provider_factory({});
  EXPECT_THROW(generate_voiceover("hello", dir_ + "/out.mp3", std::nullopt, "k"),
               voice_providers::VoiceProviderUnavailable);
}

}  // namespace
}  // namespace kovtan::audio
