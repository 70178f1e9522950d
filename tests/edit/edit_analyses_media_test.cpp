// Real ffmpeg on the texts the edit analyses propose (the ducking volume expression as -af, the colour match
// as -vf) and on the ducking's audio extraction of a served clip source.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/process.h"
#include "edit/color_match.h"
#include "edit/edit_components.h"
#include "edit/edit_fixture.h"
#include "edit/speech_ducking.h"
#include "media_tools/transcription_provider.h"
#include "render/filter_guard.h"
#include "support/media_fixtures.h"

namespace kovtan::timeline_edit {
namespace {

using timeline::Clip;
using timeline::Timeline;
using timeline::Track;

// Mono float samples of a 4 s 440 Hz tone at 48 kHz, through `filter` when given.
std::vector<float> tone_samples(const std::string& filter) {
  std::vector<std::string> cmd = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "sine=frequency=440:sample_rate=48000:duration=4"};
  if (!filter.empty()) cmd.insert(cmd.end(), {"-af", filter});
  cmd.insert(cmd.end(), {"-ac", "1", "-f", "f32le", "-"});
  const auto run = process::run(cmd, 60.0);
  EXPECT_EQ(run.returncode, 0) << run.err;
  std::vector<float> samples(run.out.size() / sizeof(float));
  std::memcpy(samples.data(), run.out.data(), samples.size() * sizeof(float));
  return samples;
}

double rms(const std::vector<float>& s, double from_s, double to_s) {
  const auto a = static_cast<std::size_t>(from_s * 48000), b = static_cast<std::size_t>(to_s * 48000);
  double sum = 0;
  for (std::size_t i = a; i < b && i < s.size(); ++i) sum += double(s[i]) * s[i];
  return std::sqrt(sum / double(b - a));
}

TEST(EditAnalysesMedia, DuckingExpressionDipsTheMusicByTwelveDecibels) {
  const std::string filter = _build_ducking_volume_filter({{1.0, 3.0}}, std::pow(10.0, -12.0 / 20));
  EXPECT_NO_THROW(timeline_render::check_effect_filter_text(filter, "music"));
  const auto plain = tone_samples(""), ducked = tone_samples(filter);
  ASSERT_EQ(plain.size(), ducked.size());
  struct Window {
    double from, to, db;
  };
  for (const auto& w : std::vector<Window>{{1.1, 2.7, -12.0}, {0.0, 0.95, 0.0}, {3.05, 4.0, 0.0}}) {
    const double db = 20 * std::log10(rms(ducked, w.from, w.to) / rms(plain, w.from, w.to));
    EXPECT_NEAR(db, w.db, 0.1) << w.from << ".." << w.to;
  }
}

TEST(EditAnalysesMedia, ColourMatchTextRunsAsAVideoFilter) {
  const std::string filter = color_match_filter(
      {{"success", true}, {"shadows", 0.4}, {"mids", -0.2}, {"highlights", 1.2}, {"temperature", 10}, {"tint", 20}});
  EXPECT_NO_THROW(timeline_render::check_effect_filter_text(filter, "target"));
  const auto run = process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i",
                                 testing::media_fixture("testsrc2_2s_320x240_30.mp4"), "-vf", filter, "-f", "null", "-"},
                                60.0);
  EXPECT_EQ(run.returncode, 0) << run.err;
}

// Checks the extracted MP3 and answers with one word, or with a failure.
class ProbingProvider : public llm_providers::TranscriptionProvider {
 public:
  explicit ProbingProvider(bool fail) : fail_(fail) {}
  llm_providers::Transcription transcribe(const std::string& audio_path, const std::optional<std::string>&,
                                          bool word_timestamps) override {
    EXPECT_TRUE(word_timestamps);
    const auto info = testing::probe(audio_path);
    EXPECT_EQ(info.acodec, "mp3");
    EXPECT_FALSE(info.has_video);
    EXPECT_NEAR(info.duration_s, 1.5, 0.1) << audio_path;
    EXPECT_EQ(std::filesystem::path(audio_path).filename(), "dialogue_1.mp3");
    if (fail_) return {false, "quota exceeded", {}, {}};
    return {true, "", {}, {{"hello", 0.25, 0.75, nullptr}}};
  }

 private:
  bool fail_;
};

class DuckingExtractionTest : public EditFixture {
 protected:
  void SetUp() override {
    EditFixture::SetUp();
    std::ofstream(work_ + "/garbage.mp4") << "not a movie at all";
    install({{"talk", Json::object()}, {"known", Json::object()}, {"garbage", Json::object()}},
            {{"talk", testing::media_fixture("testsrc2_2s_320x240_30.mp4")},
             {"known", testing::media_fixture("sine_440_2s_48k.wav")},
             {"garbage", work_ + "/garbage.mp4"}});
    previous_index_ = edit_components::set_transcript_index([](const std::string& path) -> std::optional<Json> {
      if (path.find(".wav") != std::string::npos) return Json::array();  // the known file: no speech
      return std::nullopt;
    });
  }
  void TearDown() override {
    edit_components::set_transcript_index(previous_index_);
    llm_providers::set_transcription_provider_factory({});
    EditFixture::TearDown();
  }
  void use_provider(bool fail) {
    llm_providers::set_transcription_provider_factory(
        [fail](const std::optional<std::string>&) { return std::make_shared<ProbingProvider>(fail); });
  }
  Timeline dialogue(const std::string& second_asset) {
    Timeline tl;
    tl.tracks = {Track{.kind = "audio", .index = 1,
                       .clips = {asset_clip("k", "known", 0, 1, 0), asset_clip("d", second_asset, 0.5, 2.0, 4.0)}}};
    return tl;
  }
  void expect_no_work_folder_left() {
    for (const auto& entry : std::filesystem::directory_iterator(tmp_)) {
      EXPECT_NE(entry.path().filename().string().rfind("zq_duck_transcribe_", 0), 0u) << entry.path();
    }
  }
  edit_components::CachedWordsFn previous_index_;
};

TEST_F(DuckingExtractionTest, ExtractsTheClipsRangeAsMp3AndPlacesItsWords) {
  use_provider(false);
  const ToolResult result = duck_track_to_speech(dialogue("talk"), 1, 1);
  ASSERT_TRUE(result.success()) << result.dumps();
  // "hello" at 0.25..0.75 of the extract is source 0.75..1.25, timeline 4.25..4.75.
  const std::string expected = _build_ducking_volume_filter(_merge_words_into_speech_spans({{4.25, 4.75}}, 0.15),
                                                            std::pow(10.0, -12.0 / 20));
  EXPECT_EQ(result.at("filter"), expected);
  EXPECT_EQ(result.at("speech_span_count"), 1);
  expect_no_work_folder_left();
}

TEST_F(DuckingExtractionTest, FailedExtractionOrTranscriptionReturnsItsRecord) {
  use_provider(true);
  const ToolResult transcription = duck_track_to_speech(dialogue("talk"), 1, 1);
  EXPECT_EQ(transcription.json(), (Json{{"success", false},
                                        {"error", "Transcription failed for clip 'd': quota exceeded"},
                                        {"operation", "duck_track_to_speech"}}));
  expect_no_work_folder_left();
  const ToolResult extraction = duck_track_to_speech(dialogue("garbage"), 1, 1);
  ASSERT_FALSE(extraction.success());
  EXPECT_EQ(extraction.error()->rfind("Audio extraction failed for clip 'd': ", 0), 0u) << *extraction.error();
  EXPECT_GT(extraction.error()->size(), std::string("Audio extraction failed for clip 'd': ").size());
  EXPECT_EQ(extraction.json().size(), 3u);
  expect_no_work_folder_left();
}

}  // namespace
}  // namespace kovtan::timeline_edit
