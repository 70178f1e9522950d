// The colour match and the music ducking proposals with fake outside components (colour analysis,
// transcript index, transcription provider) over a capsule's documents and served media.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "edit/color_match.h"
#include "edit/edit_components.h"
#include "edit/edit_fixture.h"
#include "edit/speech_ducking.h"
#include "media_tools/transcription_provider.h"

namespace kovtan::timeline_edit {
namespace {

using timeline::Clip;
using timeline::Timeline;
using timeline::Track;

struct ColorCall {
  std::string ref_path;
  double ref_in, ref_dur;
  std::string tgt_path;
  double tgt_in, tgt_dur;
};

class ColorMatchTest : public EditFixture {
 protected:
  void SetUp() override {
    EditFixture::SetUp();
    for (const char* name : {"ref", "tgt"}) std::ofstream(work_ + "/" + name + ".mp4") << name;
    install({{"ref", Json::object()}, {"tgt", Json::object()}}, {{"ref", work_ + "/ref.mp4"}, {"tgt", work_ + "/tgt.mp4"}});
    previous_ = edit_components::set_color_analysis([this](const std::string& rp, double ri, double rd,
                                                           const std::string& tp, double ti, double td) {
      calls.push_back({rp, ri, rd, tp, ti, td});
      return answer;
    });
    Clip target = asset_clip("t", "tgt", 1.5, 4, 10, 2);
    target.effects = Json::array({{{"kind", "color_basic"}, {"filter", "vibrance=intensity=0.500:alternate=1"}},
                                  {{"filter", "eq=contrast=1.1"}}});
    tl.tracks = {Track{.clips = {asset_clip("r", "ref", 2, 5, 0), Clip{.id = "text", .source_kind = "text"}}},
                 Track{.kind = "overlay", .clips = {target}}};
  }
  void TearDown() override {
    edit_components::set_color_analysis(previous_);
    EditFixture::TearDown();
  }
  Json answer;
  std::vector<ColorCall> calls;
  Timeline tl;
  edit_components::ColorMatchFn previous_;
};

TEST_F(ColorMatchTest, ProposesCurveAndWhiteBalanceAfterTheTargetsEffects) {
  struct Case {
    Json match;
    std::string filter;
  };
  const std::vector<Case> cases = {
      {{{"success", true}, {"shadows", 0}, {"mids", 0}, {"highlights", 0}, {"temperature", 0}, {"tint", 0}},
       "curves=all='0/0.000 0.5/0.500 1/1.000',colortemperature=temperature=6500"},
      {{{"success", true}, {"shadows", 0.4}, {"mids", -0.2}, {"highlights", 1.2}, {"temperature", 10}, {"tint", 20},
        {"confidence", 0.7}},
       "curves=all='0/0.100 0.5/0.450 1/1.000',colortemperature=temperature=6200,colorbalance=rm=0.100:gm=-0.100"},
  };
  for (const auto& c : cases) {
    answer = c.match;
    const ToolResult result = match_clip_color_to_reference(tl, "r", "t");
    Json effects = tl.tracks[1].clips[0].effects;
    effects.push_back(Json{{"filter", c.filter}});
    const Json expected = {{"success", true},       {"error", nullptr},        {"operation", "match_clip_color_to_reference"},
                           {"target_clip_id", "t"}, {"filter", c.filter},      {"new_target_clip_effects", effects},
                           {"match", c.match}};
    EXPECT_EQ(result.dumps(), ToolResult::from_json(expected).dumps());
  }
  EXPECT_EQ(tl.tracks[1].clips[0].effects.size(), 2u);  // the clip itself is untouched
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(calls[0].ref_path));
  EXPECT_TRUE(std::filesystem::exists(calls[0].tgt_path));
  EXPECT_EQ(std::vector<double>({calls[0].ref_in, calls[0].ref_dur, calls[0].tgt_in, calls[0].tgt_dur}),
            std::vector<double>({2, 3, 1.5, 2.5}));
}

TEST_F(ColorMatchTest, FailureRecords) {
  answer = {{"success", false}, {"error", "reference too dark to measure"}};
  struct Case {
    const char *ref, *tgt;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"x1", "t", "No clip found with id 'x1'"},
      {"r", "it's", "No clip found with id \"it's\""},
      {"r", "r", "reference_clip_id and target_clip_id must be different clips"},
      {"zz", "zz", "No clip found with id 'zz'"},
      {"r", "t", "reference too dark to measure"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_clip_color_to_reference(tl, c.ref, c.tgt).json(),
              (Json{{"success", false}, {"error", c.error}, {"operation", "match_clip_color_to_reference"}}))
        << c.ref << " " << c.tgt;
  }
  const ToolResult text = match_clip_color_to_reference(tl, "text", "t");
  EXPECT_FALSE(text.success());
  EXPECT_NE(text.error()->find("Clip 'text' has source_kind='text'"), std::string::npos) << *text.error();
  EXPECT_EQ(calls.size(), 1u);  // only the pair that resolved reached the analysis
}

TEST_F(ColorMatchTest, WithoutTheAnalysisItRaises) {
  edit_components::set_color_analysis({});
  EXPECT_THROW(match_clip_color_to_reference(tl, "r", "t"), edit_components::ComponentUnavailable);
}

// A provider that must not be asked: every clip here has a cached transcript.
class UnusedProvider : public llm_providers::TranscriptionProvider {
 public:
  llm_providers::Transcription transcribe(const std::string&, const std::optional<std::string>&, bool) override {
    ADD_FAILURE() << "transcribed although the index knew the file";
    return {};
  }
};

class DuckingTest : public EditFixture {
 protected:
  void SetUp() override {
    EditFixture::SetUp();
    for (const char* name : {"talk", "other"}) std::ofstream(work_ + "/" + name + ".wav") << name;
    install({{"talk", Json::object()}, {"other", Json::object()}},
            {{"talk", work_ + "/talk.wav"}, {"other", work_ + "/other.wav"}});
    previous_provider_ = llm_providers::set_transcription_provider_factory(
        [this](const std::optional<std::string>& key) {
          keys.push_back(key);
          return std::make_shared<UnusedProvider>();
        });
    previous_index_ = edit_components::set_transcript_index([this](const std::string& path) -> std::optional<Json> {
      std::string content;
      std::getline(std::ifstream(path), content);
      if (content == "talk") return cached;
      return Json::array();
    });
  }
  void TearDown() override {
    llm_providers::set_transcription_provider_factory(previous_provider_);
    edit_components::set_transcript_index(previous_index_);
    EditFixture::TearDown();
  }
  Json cached = Json::array();
  std::vector<std::optional<std::string>> keys;
  llm_providers::ProviderFactory previous_provider_;
  edit_components::CachedWordsFn previous_index_;
};

Json words(std::initializer_list<std::pair<double, double>> list) {
  Json out = Json::array();
  for (const auto& [s, e] : list) out.push_back(Json{{"start", s}, {"end", e}, {"word", "x"}});
  return out;
}

TEST_F(DuckingTest, CachedWordsInsideTheClipBecomeTheFilter) {
  cached = words({{2.0, 2.3}, {4.6, 5.0}, {1.9, 2.2}, {4.9, 5.2}});
  Timeline tl;
  tl.tracks = {Track{.kind = "audio", .index = 1, .clips = {asset_clip("d", "talk", 2, 5, 10)}},
               Track{.kind = "video", .index = 2, .clips = {asset_clip("v", "other", 0, 1, 0)}},
               Track{.kind = "audio", .index = 2, .effects = Json::array({{{"filter", "volume=0.5"}}})}};
  const ToolResult result = duck_track_to_speech(tl, 2, 1, -12.0, 0.15, std::string("key-1"));
  const std::vector<Span> spans = _merge_words_into_speech_spans({{10.0, 10.3}, {12.6, 13.0}}, 0.15);
  const std::string filter = _build_ducking_volume_filter(spans, std::pow(10.0, -12.0 / 20));
  const Json expected = {{"success", true},
                         {"error", nullptr},
                         {"operation", "duck_track_to_speech"},
                         {"speech_span_count", 2},
                         {"filter", filter},
                         {"music_track_index", 2},
                         {"new_music_track_effects", Json::array({{{"filter", "volume=0.5"}}, {{"filter", filter}}})}};
  EXPECT_EQ(result.dumps(), ToolResult::from_json(expected).dumps());
  EXPECT_EQ(keys, std::vector<std::optional<std::string>>({std::string("key-1")}));
}

TEST_F(DuckingTest, WordsOfARampedClipFollowItsCurve) {
  cached = words({{6.0, 6.1}});
  Clip ramped = asset_clip("d", "talk", 2, 12, 3);
  ramped.speed_curve = Json::array({{{"t_s", 0}, {"speed", 1}}, {{"t_s", 4}, {"speed", 2}}});
  Timeline tl;
  tl.tracks = {Track{.kind = "audio", .index = 0, .clips = {ramped}}};
  const ToolResult result = duck_track_to_speech(tl, 0, 0);
  const double start = 3 + 4 * std::log(2.0);
  const std::vector<Span> spans = _merge_words_into_speech_spans({{start, start + 0.05}}, 0.15);
  EXPECT_EQ(result.at("filter"), _build_ducking_volume_filter(spans, std::pow(10.0, -12.0 / 20)));
  EXPECT_NEAR(spans[0].first, 3 + 4 * std::log(2.0) - 0.15, 1e-12);
}

TEST_F(DuckingTest, NoSpeechAndMissingTracks) {
  Timeline tl;
  tl.tracks = {Track{.kind = "video", .index = 2, .clips = {asset_clip("v", "other", 0, 1, 0)}},
               Track{.kind = "audio", .index = 2},
               Track{.kind = "audio", .index = 3, .clips = {asset_clip("d", "other", 0, 1, 0)}},
               Track{.kind = "audio", .index = 3, .clips = {asset_clip("e", "talk", 0, 1, 0)}}};
  const ToolResult quiet = duck_track_to_speech(tl, 3, 3);
  EXPECT_EQ(quiet.at("speech_span_count"), 0);
  EXPECT_EQ(quiet.at("filter"), "volume=1.0");
  EXPECT_EQ(quiet.at("new_music_track_effects"), Json::array({{{"filter", "volume=1.0"}}}));
  struct Case {
    long long music, dialogue;
    std::string error;
  };
  const std::vector<Case> cases = {
      {3, 2, "No audio track at index 2 with clips"},
      {3, 7, "No audio track at index 7 with clips"},
      {5, 3, "No audio track at index 5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(duck_track_to_speech(tl, c.music, c.dialogue).json(),
              (Json{{"success", false}, {"error", c.error}, {"operation", "duck_track_to_speech"}}));
  }
  Timeline text;
  text.tracks = {Track{.kind = "audio", .index = 1, .clips = {Clip{.id = "t", .source_kind = "text"}}}};
  const ToolResult failed = duck_track_to_speech(text, 1, 1);
  EXPECT_NE(failed.error()->find("Clip 't' has source_kind='text'"), std::string::npos) << failed.dumps();
  for (const auto& entry : std::filesystem::directory_iterator(tmp_)) {
    EXPECT_NE(entry.path().filename().string().rfind("zq_duck_transcribe_", 0), 0u) << entry.path();
  }
}

TEST_F(DuckingTest, MissingComponentsRaise) {
  Timeline tl;
  tl.tracks = {Track{.kind = "audio", .index = 1, .clips = {asset_clip("d", "talk", 0, 1, 0)}}};
  edit_components::set_transcript_index({});
  EXPECT_THROW(duck_track_to_speech(tl, 1, 1), edit_components::ComponentUnavailable);
  llm_providers::set_transcription_provider_factory({});
  EXPECT_THROW(duck_track_to_speech(tl, 1, 1), llm_providers::ProviderUnavailable);
}

}  // namespace
}  // namespace kovtan::timeline_edit
