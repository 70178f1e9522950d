// The transcript view, the visual-beats view and the auto-cut keep ranges over a capsule's asset documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edit/auto_cut.h"
#include "edit/edit_fixture.h"
#include "edit/transcript_view.h"
#include "edit/visual_beats_view.h"

namespace kovtan::timeline_edit {
namespace {

using timeline::Clip;
using timeline::Timeline;
using timeline::Track;

Json word(const char* text, double start, double end) { return Json{{"word", text}, {"start", start}, {"end", end}}; }

Json entry(const char* type, const char* text, double start_s, double end_s, const Json& speaker, double src_s) {
  return Json{{"type", type}, {"text", text}, {"start_s", start_s}, {"end_s", end_s}, {"speaker_id", speaker},
              {"src_s", src_s}};
}

class TranscriptViewTest : public EditFixture {};

TEST_F(TranscriptViewTest, WordsAndGapsOnTimelineTime) {
  install({{"a", {{"transcript_words", Json::array({word("a", 10.5, 11.0), {{"word", "b"}, {"start", 11.1},
                                                                           {"end", 11.5}, {"speaker_id", "S1"}}})},
                  {"speaker_names", {{"S1", "Ann"}}}}}});
  Timeline tl;
  tl.tracks = {Track{.id = "t1", .kind = "audio", .index = 3, .clips = {asset_clip("c", "a", 10, 20, 5, 2)}}};
  const Json result = get_timeline_transcript(tl);
  const Json expected_entries = Json::array({entry("gap", "", 5.0, 5.25, nullptr, 10.0),
                                             entry("word", "a", 5.25, 5.5, nullptr, 10.5),
                                             entry("word", "b", 5.55, 5.75, "S1", 11.1),
                                             entry("gap", "", 5.75, 10.0, nullptr, 11.5)});
  const Json expected = {
      {"success", true},
      {"clips", Json::array({{{"clip_id", "c"}, {"track_id", "t1"}, {"track_kind", "audio"}, {"track_index", 3},
                              {"has_transcript", true}, {"reason", nullptr}, {"entries", expected_entries},
                              {"asset_id", "a"}, {"speaker_names", {{"S1", "Ann"}}}}})},
      {"operation", "get_timeline_transcript"}};
  EXPECT_EQ(result.dump(), expected.dump());
}

TEST_F(TranscriptViewTest, ReasonsOrderAndFilters) {
  install({{"talk", {{"transcript_words", Json::array({word("hi", 0.0, 0.29), word("there", 0.58, 0.9)})}}},
           {"raw", Json::object()},
           {"empty", {{"transcript_words", Json::array()}, {"speaker_names", Json::object()}}}});
  Clip text{.id = "text", .source_kind = "text", .timeline_start_s = 0.0};
  Clip muted = asset_clip("muted", "talk", 0, 1, 1);
  muted.muted = true;
  Clip ramped = asset_clip("ramped", "talk", 0, 1, 2);
  ramped.speed_curve = Json::array({{{"t_s", 0}, {"speed", 2}}});
  Timeline tl;
  tl.tracks = {Track{.id = "v", .clips = {asset_clip("late", "talk", 0, 1, 9), text, muted, ramped,
                                          asset_clip("missing", "gone", 0, 1, 4), asset_clip("raw", "raw", 0, 1, 5)}},
               Track{.id = "o", .kind = "overlay", .clips = {asset_clip("over", "talk", 0, 1, 0)}},
               Track{.id = "a", .kind = "audio", .clips = {asset_clip("empty", "empty", 0, 0.3, 0),
                                                           asset_clip("short", "empty", 0, 0.29, 9)}}};
  const Json clips = get_timeline_transcript(tl).at("clips");
  struct Row {
    const char* id;
    Json reason;
    std::size_t entries;
    bool has_asset;
  };
  const std::vector<Row> rows = {
      {"text", "generative clip — no audio source", 0, false},
      {"empty", nullptr, 1, true},  // 0.3 s of silence: one gap
      {"muted", "audio detached to its own track — see that clip's transcript instead", 0, false},
      {"ramped", "speed-ramped clip — text view not supported yet", 0, false},
      {"missing", "No asset found with id 'gone'", 0, false},
      {"raw", "not analyzed yet", 0, true},
      {"late", nullptr, 2, true},   // hi, a pause of 0.29 s (not listed), there, a 0.1 s tail (not listed)
      {"short", nullptr, 0, true},  // 0.29 s of silence: nothing
  };
  ASSERT_EQ(clips.size(), rows.size()) << clips.dump();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(clips[i].at("clip_id"), rows[i].id) << i;
    EXPECT_EQ(clips[i].at("reason"), rows[i].reason) << rows[i].id;
    EXPECT_EQ(clips[i].at("entries").size(), rows[i].entries) << rows[i].id << clips[i].dump();
    EXPECT_EQ(clips[i].contains("asset_id"), rows[i].has_asset) << rows[i].id;
    EXPECT_EQ(clips[i].contains("cut_before"), false);
  }
  EXPECT_EQ(clips[1].at("speaker_names"), Json::object());
  EXPECT_EQ(get_timeline_transcript(tl, std::string("late")).at("clips").size(), 1u);
  EXPECT_EQ(get_timeline_transcript(tl, std::string("over")).at("clips"), Json::array());
  EXPECT_EQ(get_timeline_transcript(Timeline{}).at("clips"), Json::array());
}

TEST_F(TranscriptViewTest, CutBeforeAClipThatResumesTheAsset) {
  Json many = Json::array();
  for (int i = 0; i < 301; ++i) many.push_back(word("w", 30.0 + i * 0.009, 30.0 + i * 0.009 + 0.005));
  install({{"long", {{"transcript_words", many}}},
           {"split", {{"transcript_words", Json::array({word("at", 4.9995, 5.0005), word("far", 6, 7)})}}}});
  struct Case {
    const char* what;
    Clip prev, clip;
    Json cut_fields;  // src_start_s, src_end_s, duration_s, word_count, truncated
    std::size_t shown;
  };
  const std::vector<Case> cases = {
      {"301 words at speed 1.5", asset_clip("p", "long", 0, 30, 0, 1.5), asset_clip("c", "long", 33, 40, 20, 1.5),
       Json::array({30.0, 33.0, 2.0, 301, true}), 300},
      {"plain split", asset_clip("p", "split", 0, 5, 0), asset_clip("c", "split", 5, 8, 5),
       Json::array({5.0, 5.0, 0.0, 1, false}), 1},
  };
  for (const auto& c : cases) {
    Timeline tl;
    tl.tracks = {Track{.clips = {c.prev, c.clip}}};
    const Json cut = get_timeline_transcript(tl, std::string("c"), true).at("clips")[0].at("cut_before");
    EXPECT_EQ(cut.at("prev_clip_id"), "p") << c.what;
    const Json got = Json::array({cut.at("src_start_s"), cut.at("src_end_s"), cut.at("duration_s"),
                                  cut.at("word_count"), cut.at("truncated")});
    EXPECT_EQ(got, c.cut_fields) << c.what;
    EXPECT_EQ(cut.at("words").size(), c.shown) << c.what;
    EXPECT_FALSE(get_timeline_transcript(tl, std::string("c")).at("clips")[0].contains("cut_before"));
  }
}

TEST_F(TranscriptViewTest, ThreeHundredRemovedWordsAreAllShown) {
  Json words = Json::array();
  for (int i = 0; i < 300; ++i) words.push_back(word("w", 10.0 + i * 0.01, 10.0 + i * 0.01 + 0.005));
  install({{"a", {{"transcript_words", words}}}});
  Timeline tl;
  tl.tracks = {Track{.clips = {asset_clip("p", "a", 0, 10, 0), asset_clip("c", "a", 14, 15, 10)}}};
  const Json cut = get_timeline_transcript(tl, std::nullopt, true).at("clips")[1].at("cut_before");
  EXPECT_EQ(cut.at("word_count"), 300);
  EXPECT_EQ(cut.at("truncated"), false);
  EXPECT_EQ(cut.at("words").size(), 300u);
  EXPECT_EQ(cut.at("words")[0], (Json{{"text", "w"}, {"src_s", 10.0}, {"src_end_s", 10.005}}));
}

class VisualBeatsTest : public EditFixture {};

TEST_F(VisualBeatsTest, BeatsClampedToTheClipAndReasons) {
  const Json beats = Json::array({{{"text", "late"}, {"start", 19.0}, {"end", 20.0}},
                                  {{"text", "wide"}, {"start", 8.0}, {"end", 12.0}},
                                  {{"text", "touch"}, {"start", 6.0}, {"end", 10.0}},
                                  {{"text", "after"}, {"start", 20.0}, {"end", 21.0}}});
  install({{"vid", {{"kind", "video"}, {"visual_beats", beats}}},
           {"none", {{"kind", "video"}, {"visual_beats", Json::array()}}},
           {"raw", {{"kind", "video"}}},
           {"pic", {{"kind", "image"}, {"visual_beats", beats}}}});
  Clip text{.id = "text", .source_kind = "shape", .timeline_start_s = 0.5};
  Clip ramped = asset_clip("ramped", "vid", 10, 20, 1);
  ramped.speed_curve = Json::array({{{"t_s", 0}, {"speed", 2}}});
  Timeline tl;
  tl.tracks = {Track{.id = "v", .clips = {asset_clip("c", "vid", 10, 20, 5, 2), text, ramped,
                                          asset_clip("gone", "x", 0, 1, 6), asset_clip("none", "none", 0, 1, 7),
                                          asset_clip("raw", "raw", 0, 1, 8), asset_clip("pic", "pic", 0, 1, 9)}},
               Track{.id = "a", .kind = "audio", .clips = {asset_clip("sound", "vid", 10, 20, 5)}},
               Track{.id = "o", .kind = "overlay", .clips = {asset_clip("over", "vid", 10, 20, 0)}}};
  const Json clips = get_timeline_visual_beats(tl).at("clips");
  const std::vector<std::pair<const char*, Json>> reasons = {
      {"text", "generative clip — no visual source"},
      {"ramped", "speed-ramped clip — visual beats not supported yet"},
      {"c", nullptr},
      {"sound", "audio-only track — no visual content"},
      {"gone", "No asset found with id 'x'"},
      {"none", nullptr},
      {"raw", "not analyzed yet"},
      {"pic", "source asset is not a video — no visual beats"},
  };
  ASSERT_EQ(clips.size(), reasons.size()) << clips.dump();
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    EXPECT_EQ(clips[i].at("clip_id"), reasons[i].first);
    EXPECT_EQ(clips[i].at("reason"), reasons[i].second) << reasons[i].first;
    EXPECT_EQ(clips[i].at("has_visual_beats"), reasons[i].second.is_null()) << reasons[i].first;
  }
  const Json expected = Json::array({{{"text", "wide"}, {"start_s", 5.0}, {"end_s", 6.0}, {"partially_excluded", true}},
                                     {{"text", "late"}, {"start_s", 9.5}, {"end_s", 10.0}, {"partially_excluded", false}}});
  EXPECT_EQ(clips[2].at("beats"), expected);
  EXPECT_EQ(clips[5].at("beats"), Json::array());
  EXPECT_EQ(get_timeline_visual_beats(Timeline{}).dump(),
            R"({"success":true,"clips":[],"operation":"get_timeline_visual_beats"})");
}

class AutoCutTest : public EditFixture {};

Json ranges(std::initializer_list<std::pair<double, double>> list) {
  Json out = Json::array();
  for (const auto& [a, b] : list) out.push_back(Json::array({a, b}));
  return out;
}

void expect_ranges(const Json& got, const Json& expected, const std::string& what) {
  ASSERT_EQ(got.size(), expected.size()) << what << ": " << got.dump();
  for (std::size_t i = 0; i < got.size(); ++i) {
    for (int k = 0; k < 2; ++k) {
      EXPECT_NEAR(got[i][k].get<double>(), expected[i][k].get<double>(), 1e-9) << what << " range " << i << ": " << got.dump();
    }
  }
}

TEST_F(AutoCutTest, SilencesAndFillers) {
  const Json spaced = Json::array({word("one", 0.0, 0.5), word("two", 1.0, 1.5), word("three", 2.0, 2.5)});
  const Json fillers = Json::array({word("so", 0.0, 0.5), word("Um,", 0.6, 0.8), word("we", 0.9, 1.2),
                                    word("you", 1.3, 1.4), word("know,", 1.45, 1.6), word("go", 1.7, 2.0)});
  const Json close_after = Json::array({word("a", 0.0, 1.3), word("um", 1.4, 1.6), word("b", 1.65, 2.0)});
  const Json merging = Json::array({word("a", 0.0, 1.0), word("b", 1.5, 2.0)});
  install({{"spaced", {{"transcript_words", spaced}}},
           {"fillers", {{"transcript_words", fillers}}},
           {"close", {{"transcript_words", close_after}}},
           {"merge", {{"transcript_words", merging}}},
           {"empty", {{"transcript_words", Json::array()}}},
           {"exact", {{"transcript_words", Json::array({word("a", 0.0, 0.5), word("b", 0.9, 1.0)})}}},
           {"below", {{"transcript_words", Json::array({word("a", 0.0, 0.5), word("b", 0.89, 1.0)})}}},
           {"straddle", {{"transcript_words", Json::array({word("x", 0.5, 1.5), word("y", 3.0, 3.5)})}}}});
  AutoCutOptions defaults;
  AutoCutOptions with_fillers;
  with_fillers.remove_filler_words = true;
  with_fillers.remove_silence = false;
  AutoCutOptions no_vocabulary = with_fillers;
  no_vocabulary.filler_words = std::set<std::string>{};
  AutoCutOptions capital = with_fillers;
  capital.filler_words = std::set<std::string>{"Um"};
  AutoCutOptions nothing;
  nothing.remove_silence = false;
  AutoCutOptions wide;
  wide.pad_s = 0.3;
  struct Case {
    const char* what;
    Clip clip;
    AutoCutOptions options;
    Json keep;
  };
  const std::vector<Case> cases = {
      {"pauses of 0.5 s", asset_clip("c", "spaced", 0, 2.5, 0), defaults, ranges({{0.0, 0.6}, {0.9, 1.6}, {1.9, 2.5}})},
      {"nothing to remove", asset_clip("c", "spaced", 0, 2.5, 0), nothing, ranges({{0.0, 2.5}})},
      {"a pause before the first word", asset_clip("c", "spaced", -1, 2.5, 0), defaults,
       ranges({{-1.0, -0.9}, {-0.1, 0.6}, {0.9, 1.6}, {1.9, 2.5}})},
      {"trailing silence", asset_clip("c", "spaced", 0, 4, 0), defaults,
       ranges({{0.0, 0.6}, {0.9, 1.6}, {1.9, 2.6}})},
      {"fillers and a phrase", asset_clip("c", "fillers", 0, 2, 0), with_fillers,
       ranges({{0.0, 0.6}, {0.9, 1.3}, {1.7, 2.0}})},
      {"an empty vocabulary", asset_clip("c", "fillers", 0, 2, 0), no_vocabulary, ranges({{0.0, 2.0}})},
      {"a capitalised entry", asset_clip("c", "fillers", 0, 2, 0), capital, ranges({{0.0, 2.0}})},
      {"reopens at the next word", asset_clip("c", "close", 0, 2, 0), with_fillers, ranges({{0.0, 1.4}, {1.65, 2.0}})},
      {"a pause of exactly min_silence_s is cut", asset_clip("c", "exact", 0, 1, 0), defaults,
       ranges({{0.0, 0.6}, {0.8, 1.0}})},
      {"a pause just below it stays", asset_clip("c", "below", 0, 1, 0), defaults, ranges({{0.0, 1.0}})},
      {"overlapping ranges merge", asset_clip("c", "merge", 0, 2, 0), wide, ranges({{0.0, 2.0}})},
      {"no transcript words", asset_clip("c", "empty", 3, 7, 0), defaults, ranges({{3.0, 7.0}})},
      {"a straddling word is no speech", asset_clip("c", "straddle", 1, 3.5, 0), defaults,
       ranges({{1.0, 1.1}, {2.9, 3.5}})},
  };
  for (const auto& c : cases) {
    Timeline tl;
    tl.tracks = {Track{.kind = "overlay", .clips = {c.clip}}};
    const Json result = compute_auto_cut_keep_ranges(tl, "c", c.options);
    ASSERT_EQ(result.at("success"), true) << c.what << result.dump();
    EXPECT_FALSE(result.contains("error"));
    EXPECT_EQ(result.at("operation"), "auto_cut_silence");
    expect_ranges(result.at("keep_ranges"), c.keep, c.what);
  }
}

TEST_F(AutoCutTest, FillerAtTheVeryEndLeavesNoBackwardRange) {
  install({{"a", {{"transcript_words", Json::array({word("go", 0.0, 0.5), word("um", 0.6, 0.95)})}}}});
  AutoCutOptions o;
  o.remove_filler_words = true;
  Timeline tl;
  tl.tracks = {Track{.clips = {asset_clip("c", "a", 0, 1.0, 0)}}};
  expect_ranges(compute_auto_cut_keep_ranges(tl, "c", o).at("keep_ranges"), ranges({{0.0, 0.6}}), "end filler");
}

TEST_F(AutoCutTest, Refusals) {
  install({{"raw", Json::object()}, {"ok", {{"transcript_words", Json::array()}}}});
  Clip ramped = asset_clip("ramped", "ok", 0, 1, 0);
  ramped.speed_curve = Json::array({{{"t_s", 0}, {"speed", 2}}});
  Timeline tl;
  tl.tracks = {Track{.clips = {ramped, Clip{.id = "text", .source_kind = "text"}, asset_clip("bare", "", 0, 1, 0),
                               asset_clip("gone", "it's", 0, 1, 0), asset_clip("raw", "raw", 0, 1, 0)}}};
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"x1", "No clip found with id 'x1'"},
      {"ramped", "auto_cut_silence does not support a speed-ramped clip yet — remove its speed_curve first"},
      {"text", "auto_cut_silence only applies to an asset-backed clip"},
      {"bare", "auto_cut_silence only applies to an asset-backed clip"},
      {"gone", "No asset found with id \"it's\""},
      {"raw", "This clip's source asset hasn't been analyzed yet — try again once analysis finishes"},
  };
  for (const auto& [id, error] : cases) {
    EXPECT_EQ(compute_auto_cut_keep_ranges(tl, id).dump(),
              Json({{"success", false}, {"error", error}, {"operation", "auto_cut_silence"}}).dump())
        << id;
  }
}

}  // namespace
}  // namespace kovtan::timeline_edit
