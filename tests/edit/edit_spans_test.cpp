// Clip lookup, the source-to-timeline mapping, the same-asset seam test and the ducking span and volume
// builders: pure functions over records.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "edit/edit_common.h"
#include "edit/edit_fixture.h"
#include "edit/same_asset_seam.h"
#include "edit/speech_ducking.h"

namespace kovtan::timeline_edit {
namespace {

using timeline::Clip;
using timeline::Timeline;
using timeline::Track;

std::string lookup_failure(const Timeline& tl, const std::string& id) {
  try {
    _find_clip_in_timeline(tl, id);
  } catch (const RenderError& e) {
    return e.what();
  }
  return "<found>";
}

TEST(ClipLookup, FirstMatchInTrackThenClipOrderAndQuotedMisses) {
  Timeline tl;
  tl.tracks = {Track{.id = "v", .kind = "overlay", .hidden = true, .clips = {asset_clip("a", "x", 0, 1, 0)}},
               Track{.id = "w", .muted = true, .clips = {asset_clip("b", "x", 0, 1, 0), asset_clip("a", "y", 0, 1, 1)}}};
  const auto [track, clip] = _find_clip_in_timeline(tl, "a");
  EXPECT_EQ(track->id, "v");
  EXPECT_EQ(clip->source_asset_id, "x");
  EXPECT_EQ(_find_clip_in_timeline(tl, "b").first->id, "w");
  struct Case {
    std::string id, message;
  };
  const std::vector<Case> cases = {
      {"x1", "No clip found with id 'x1'"},
      {"it's", "No clip found with id \"it's\""},
      {"a'\"b", "No clip found with id 'a\\'\"b'"},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup_failure(tl, c.id), c.message);
  EXPECT_EQ(lookup_failure(Timeline{}, "c1"), "No clip found with id 'c1'");
}

TEST(ClipLookup, SourceToTimelineMapping) {
  const Clip clip = asset_clip("c", "a", 10, 20, 5, 2);
  EXPECT_EQ(_to_timeline_s(clip, 14), 7.0);
  EXPECT_EQ(_to_timeline_s(clip, 10), 5.0);
  EXPECT_THROW(_to_timeline_s(asset_clip("z", "a", 0, 1, 0, 0), 0.5), std::domain_error);
  // A ramp from speed 1 to 2 over 4 source seconds: 4 ln 2 timeline seconds.
  Clip ramped = asset_clip("r", "a", 2, 10, 3);
  ramped.speed_curve = Json::array({{{"t_s", 0}, {"speed", 1}}, {{"t_s", 4}, {"speed", 2}}});
  EXPECT_DOUBLE_EQ(ramped_timeline_s(ramped, 6), 3 + 4 * std::log(2.0));
  EXPECT_DOUBLE_EQ(ramped_timeline_s(ramped, 8), 3 + 4 * std::log(2.0) + 1.0);  // held at 2 after the last point
  EXPECT_DOUBLE_EQ(ramped_timeline_s(ramped, 2), 3.0);
}

// A track of two pieces of asset "a": the first plays source 0..5 at 0..5, the second resumes at `in`.
struct SeamCase {
  const char* what;
  double prev_end_on_timeline;  // where the first piece ends on the timeline (the second starts at 5)
  double prev_speed, clip_speed;
  bool prev_muted;
  double clip_in;
  std::vector<Clip> others;
  bool seam;
};

TEST(SameAssetSeam, PartnerRules) {
  auto piece = [](const char* id, double in, double out, double start, double speed = 1.0, bool muted = false) {
    Clip c = asset_clip(id, "a", in, out, start, speed);
    c.muted = muted;
    return c;
  };
  const std::vector<SeamCase> cases = {
      {"plain split", 5.0, 1.0, 1.0, false, 5.0, {}, true},
      {"cut out a middle", 5.0, 1.0, 1.0, false, 8.0, {}, true},
      {"0.5 ms early", 4.9995, 1.0, 1.0, false, 8.0, {}, true},
      {"0.5 ms late", 5.0005, 1.0, 1.0, false, 8.0, {}, true},
      {"2 ms away", 5.002, 1.0, 1.0, false, 8.0, {}, false},
      {"material repeats", 5.0, 1.0, 1.0, false, 4.9, {}, false},
      {"speeds 1 and 1.0000001", 5.0, 1.0, 1.0000001, false, 8.0, {}, false},
      {"speeds 0 and 1 count as equal", 5.0, 0.0, 1.0, false, 8.0, {}, true},
      {"muted next to unmuted", 5.0, 1.0, 1.0, true, 8.0, {}, false},
      {"dropped span used elsewhere", 5.0, 1.0, 1.0, false, 8.0, {piece("o", 6, 7, 40)}, false},
      {"touching the narrowed span only", 5.0, 1.0, 1.0, false, 8.0, {piece("o", 0, 5.0 + 0.001, 40)}, true},
      {"touching it at the other end", 5.0, 1.0, 1.0, false, 8.0, {piece("o", 8.0 - 0.001, 9, 40)}, true},
      {"another asset in the span", 5.0, 1.0, 1.0, false, 8.0, {asset_clip("o", "b", 6, 7, 40)}, true},
  };
  for (const auto& c : cases) {
    // The earlier piece's source length is chosen so that it ends at prev_end_on_timeline at its speed.
    Clip prev = piece("p", 0, c.prev_end_on_timeline * c.prev_speed, 0, c.prev_speed, c.prev_muted);
    if (c.prev_speed == 0) {  // no length on the timeline: place it where it ends
      prev.out_point_s = 5.0;
      prev.timeline_start_s = c.prev_end_on_timeline;
    }
    Track track{.clips = {prev, piece("c", c.clip_in, c.clip_in + 3, 5.0, c.clip_speed)}};
    for (const auto& o : c.others) track.clips.push_back(o);
    const Clip* found = rewrite_seam_before(track, track.clips[1]);
    EXPECT_EQ(found == &track.clips[0], c.seam) << c.what;
    if (!c.seam) { EXPECT_EQ(found, nullptr) << c.what; }
  }
}

TEST(SameAssetSeam, ClipsThatCannotHaveASeam) {
  Clip text{.id = "t", .source_kind = "text", .timeline_start_s = 5.0};
  Clip no_asset = asset_clip("n", "", 5, 8, 5);
  Clip ramped = asset_clip("r", "a", 5, 8, 5);
  ramped.speed_curve = Json::array({{{"t_s", 0}, {"speed", 1}}});
  Clip ramped_prev = asset_clip("p", "a", 0, 5, 0);
  ramped_prev.speed_curve = Json::array({{{"t_s", 0}, {"speed", 1}}});
  for (const Clip& clip : {text, no_asset, ramped}) {
    Track track{.clips = {asset_clip("p", "a", 0, 5, 0), clip}};
    EXPECT_EQ(rewrite_seam_before(track, track.clips[1]), nullptr) << clip.id;
  }
  // Only a ramped or other-asset candidate: none. The first track clip and a clip after a gap: none.
  for (const Clip& prev : {ramped_prev, asset_clip("p", "b", 0, 5, 0), asset_clip("p", "a", 0, 4, 0)}) {
    Track track{.clips = {prev, asset_clip("c", "a", 5, 8, 5)}};
    EXPECT_EQ(rewrite_seam_before(track, track.clips[1]), nullptr);
    EXPECT_EQ(rewrite_seam_before(track, track.clips[0]), nullptr);
  }
}

TEST(SameAssetSeam, TheFirstCandidateDecidesEvenWhenTurnedDown) {
  // Both pieces end at 5 on the timeline. A's dropped span (5..8) is used by B; B's (7..8) is free.
  const Clip a = asset_clip("A", "a", 0, 5, 0), b = asset_clip("B", "a", 6, 7, 4), c = asset_clip("c", "a", 8, 9, 5);
  Track a_first{.clips = {a, b, c}};
  EXPECT_EQ(rewrite_seam_before(a_first, a_first.clips[2]), nullptr);
  Track b_first{.clips = {b, a, c}};
  EXPECT_EQ(rewrite_seam_before(b_first, b_first.clips[2]), &b_first.clips[0]);
}

TEST(SpeechSpans, PadSortAndMerge) {
  struct Case {
    std::vector<Span> words;
    double pad;
    std::vector<Span> spans;
  };
  const std::vector<Case> cases = {
      {{}, 0.15, {}},
      {{{0.5, 0.8}, {1.4, 1.6}}, 0.15, {{0.35, 1.75}}},
      {{{0.5, 0.8}, {1.41, 1.6}}, 0.15, {{0.35, 0.9500000000000001}, {1.26, 1.75}}},
      {{{0.1, 0.4}, {1.2, 1.5}, {1.9, 2.2}, {3.0, 3.1}}, 0.15, {{0.0, 0.55}, {1.05, 2.35}, {2.85, 3.25}}},
      {{{3.0, 3.1}, {0.1, 0.4}, {0.2, 0.3}}, 0.15, {{0.0, 0.55}, {2.85, 3.25}}},  // out of order, one inside
  };
  for (const auto& c : cases) {
    const auto spans = _merge_words_into_speech_spans(c.words, c.pad);
    ASSERT_EQ(spans.size(), c.spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_NEAR(spans[i].first, c.spans[i].first, 1e-12);
      EXPECT_NEAR(spans[i].second, c.spans[i].second, 1e-12);
    }
  }
}

std::string escaped(std::string text) {
  std::string out;
  for (char c : text) out += c == ',' ? std::string("\\,") : std::string(1, c);
  return out;
}

TEST(DuckingFilter, TextsOfTheVolumeExpression) {
  const double g12 = std::pow(10.0, -12.0 / 20);
  struct Case {
    std::vector<Span> spans;
    double gain, attack, release;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, g12, 0.08, 0.25, "volume=1.0"},
      {{{1.0, 3.0}}, g12, 0.08, 0.25,
       escaped("volume=eval=frame:volume=if(between(t,1.000,1.080),(1.0+(0.251188643150958-1.0)*(t-1.000)/0.080),"
               "if(between(t,2.750,3.000),(0.251188643150958+(1.0-(0.251188643150958))*(t-2.750)/0.250),"
               "if(between(t,1.080,2.750),0.251188643150958,1.0)))")},
      {{{1.0, 3.0}, {4.0, 4.5}}, g12, 0, 0,
       escaped("volume=eval=frame:volume=if(between(t,1.000,3.000)+between(t,4.000,4.500),0.251188643150958,1.0)")},
      // No attack: no down ramp, the hold starts at the span start.
      {{{1.0, 2.0}}, 1e-05, 0, 0.25,
       escaped("volume=eval=frame:volume=if(between(t,1.750,2.000),(1e-05+(1.0-(1e-05))*(t-1.750)/0.250),"
               "if(between(t,1.000,1.750),1e-05,1.0))")},
      // A 0.2 s span: 0.08 s attack, 0.1 s release.
      {{{1.0, 1.2}}, 0.1, 0.08, 0.25,
       escaped("volume=eval=frame:volume=if(between(t,1.000,1.080),(1.0+(0.1-1.0)*(t-1.000)/0.080),"
               "if(between(t,1.100,1.200),(0.1+(1.0-(0.1))*(t-1.100)/0.100),if(between(t,1.080,1.100),0.1,1.0)))")},
      // Ramps that would be written 0.000 long are left out rather than divide by zero.
      {{{1.0, 1.0}}, 1.0, 0.08, 0.25, escaped("volume=eval=frame:volume=if(between(t,1.000,1.000),1.0,1.0)")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_build_ducking_volume_filter(c.spans, c.gain, c.attack, c.release), c.text) << c.text;
  }
  struct Gain {
    double db;
    std::string text;
  };
  for (const auto& g : std::vector<Gain>{{0, "1.0"}, {-20, "0.1"}, {-12, "0.251188643150958"}, {-100, "1e-05"}}) {
    const std::string text = _build_ducking_volume_filter({{0, 1}}, std::pow(10.0, g.db / 20), 0, 0);
    EXPECT_NE(text.find("\\," + g.text + "\\,1.0)"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kovtan::timeline_edit
