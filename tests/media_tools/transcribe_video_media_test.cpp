#include "media_tools/transcribe_video.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "common/fsutil.h"
#include "support/build_cache.h"
#include "support/media_fixtures.h"
#include "support/test_paths.h"

namespace kovtan::tools {
namespace {

namespace fs = std::filesystem;
using llm_providers::Transcription;

// Stands in for the outside provider: checks the audio it is given and answers from the test's script.
struct ScriptedProvider : llm_providers::TranscriptionProvider {
  std::function<Transcription()> answer;
  int calls = 0;
  std::string audio_path;
  kovtan::testing::ProbeInfo audio;
  std::optional<std::string> language;
  bool word_timestamps = false;

  Transcription transcribe(const std::string& path, const std::optional<std::string>& lang, bool words) override {
    ++calls;
    audio_path = path;
    audio = kovtan::testing::probe(path);
    language = lang;
    word_timestamps = words;
    return answer();
  }
};

class TranscribeVideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kovtan::testing::make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp/transcribe");
    media_dir_ = root_ + "/media";
    temp_dir_ = root_ + "/temp";
    fs::create_directories(media_dir_);
    fs::create_directories(temp_dir_);
    fsutil::set_temp_dir(temp_dir_);
    provider_ = std::make_shared<ScriptedProvider>();
    llm_providers::set_transcription_provider_factory([this](const std::optional<std::string>& key) {
      api_keys_.push_back(key);
      return provider_;
    });
  }
  void TearDown() override {
    llm_providers::set_transcription_provider_factory({});
    fsutil::set_temp_dir("");
    fs::remove_all(root_);
  }

  std::string copy_in(const std::string& fixture, const std::string& name) {
    std::string path = media_dir_ + "/" + name;
    fs::copy_file(fixture, path);
    return path;
  }

  // Nothing may stay behind: not beside the user's file, not in the temp folder.
  void expect_nothing_left(const std::string& input) {
    std::vector<std::string> media;
    for (const auto& e : fs::directory_iterator(media_dir_)) media.push_back(e.path().string());
    EXPECT_EQ(media, std::vector<std::string>{input});
    EXPECT_TRUE(fs::is_empty(temp_dir_));
  }

  std::string root_, media_dir_, temp_dir_;
  std::shared_ptr<ScriptedProvider> provider_;
  std::vector<std::optional<std::string>> api_keys_;
};

TEST_F(TranscribeVideoTest, ExtractsTheAudioToTheTempFolderAndShapesTheAnswer) {
  const std::string input = copy_in(kovtan::testing::media_fixture("testsrc2_2s_320x240_30.mp4"), "talk.mov");
  provider_->answer = [] {
    Transcription t;
    t.success = true;
    t.segments = {{0.0, 1.005, " Hello "}, {1.005, 2.0, "world"}};
    t.words = {{"Hello", 0.0, 0.5, "A"}, {"world", 1.1, 1.9, nullptr}};
    return t;
  };
  ToolResult r = transcribe_video(input, "key-1", "en", true);
  EXPECT_EQ(r.dumps(),
            R"({"success": true, "error": null, "operation": "transcribe_video", "transcript": "Hello world", )"
            R"("segments": [{"start": 0.0, "end": 1.0, "text": "Hello"}, {"start": 1.0, "end": 2.0, "text": "world"}], )"
            R"("words": [{"word": "Hello", "start": 0.0, "end": 0.5, "speaker_id": "A"}, )"
            R"({"word": "world", "start": 1.1, "end": 1.9}]})");

  EXPECT_EQ(provider_->calls, 1);
  EXPECT_EQ(api_keys_, (std::vector<std::optional<std::string>>{"key-1"}));
  EXPECT_EQ(provider_->language, "en");
  EXPECT_TRUE(provider_->word_timestamps);
  EXPECT_EQ(fs::path(provider_->audio_path).filename(), "talk_transcribe_audio.mp3");
  EXPECT_EQ(provider_->audio_path.rfind(temp_dir_ + "/", 0), 0u) << provider_->audio_path;
  EXPECT_EQ(provider_->audio.acodec, "mp3");
  EXPECT_FALSE(provider_->audio.has_video);
  EXPECT_NEAR(provider_->audio.duration_s, 2.0, 0.1);
  expect_nothing_left(input);
}

TEST_F(TranscribeVideoTest, ProviderFailuresBecomeRecords) {
  const std::string input = copy_in(kovtan::testing::media_fixture("sine_440_2s_48k.wav"), "voice.wav");
  struct Case {
    const char* name;
    std::function<Transcription()> answer;
    const char* error;
  };
  const Case cases[] = {
      {"reported", [] { return Transcription{false, "audio too long", {}, {}}; }, "audio too long"},
      {"thrown", []() -> Transcription { throw std::runtime_error("provider timed out"); }, "provider timed out"},
  };
  for (const Case& c : cases) {
    provider_->answer = c.answer;
    EXPECT_EQ(transcribe_video(input), ToolResult::failure(c.error, "transcribe_video")) << c.name;
    EXPECT_EQ(provider_->language, std::nullopt);
    EXPECT_FALSE(provider_->word_timestamps);
    expect_nothing_left(input);
  }
  EXPECT_EQ(api_keys_, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

TEST_F(TranscribeVideoTest, AnInputWithoutAudioFailsAtTheExtraction) {
  const std::string input =
      copy_in(kovtan::testing::media_fixture("testsrc2_1s_640x360_25_silent.mp4"), "silent.mp4");
  provider_->answer = [] { return Transcription{true, "", {}, {}}; };
  ToolResult r = transcribe_video(input);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.operation(), "transcribe_video");
  EXPECT_NE(r.error().value_or("").find("Output file #0 does not contain any stream"), std::string::npos)
      << r.dumps();
  EXPECT_EQ(provider_->calls, 0);
  expect_nothing_left(input);
}

}  // namespace
}  // namespace kovtan::tools
