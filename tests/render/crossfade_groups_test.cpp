// Crossfade groups and clip placement on an audio track: which clips crossfade, how far each reads, and the
// statement that places it.
#include "render/crossfade_groups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "support/fake_media.h"

namespace kovtan::timeline_render {
namespace {

using timeline::Clip;
using timeline::Track;
using timeline::Transition;
using Texts = std::vector<std::string>;

Clip audio_clip(const std::string& id, double start, double in, double length, Json speed = 1.0) {
  return Clip{.id = id, .source_asset_id = "a_" + id, .in_point_s = in, .out_point_s = in + length,
              .timeline_start_s = start, .speed = speed};
}

Clip with_out(Clip c, double duration_s) {
  c.audio_transition_out = Transition{.duration_s = duration_s};
  return c;
}

Clip with_in(Clip c, double duration_s) {
  c.audio_transition_in = Transition{.duration_s = duration_s};
  return c;
}

std::vector<std::vector<std::string>> ids_of(const std::vector<std::vector<Clip>>& groups) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : groups) {
    out.emplace_back();
    for (const auto& c : g) out.back().push_back(c.id.get<std::string>());
  }
  return out;
}

TEST(CrossfadeGroups, TouchingClipsJoinedByATransitionShareAGroup) {
  struct Case {
    const char* what;
    std::vector<Clip> clips;
    std::vector<std::vector<std::string>> groups;
  };
  const Case cases[] = {
      {"no clips", {}, {}},
      {"one clip", {audio_clip("a", 0, 0, 2)}, {{"a"}}},
      {"listed out of order, grouped by start",
       {audio_clip("b", 2, 0, 2), with_out(audio_clip("a", 0, 0, 2), 0.5)},
       {{"a", "b"}}},
      {"touching without a transition", {audio_clip("a", 0, 0, 2), audio_clip("b", 2, 0, 2)}, {{"a"}, {"b"}}},
      {"a gap of 2e-6 s splits", {with_out(audio_clip("a", 0, 0, 2), 0.5), audio_clip("b", 2.000002, 0, 2)},
       {{"a"}, {"b"}}},
      {"a gap of 5e-7 s still touches", {with_out(audio_clip("a", 0, 0, 2), 0.5), audio_clip("b", 2.0000005, 0, 2)},
       {{"a", "b"}}},
      {"an incoming transition flags the pair too", {audio_clip("a", 0, 0, 2), with_in(audio_clip("b", 2, 0, 2), 0.3)},
       {{"a", "b"}}},
      {"three in a row",
       {with_out(audio_clip("a", 0, 0, 1), 0.2), with_out(audio_clip("b", 1, 0, 1), 0.2), audio_clip("c", 2, 0, 1)},
       {{"a", "b", "c"}}},
      {"a zero-length transition still groups", {with_out(audio_clip("a", 0, 0, 2), 0.0), audio_clip("b", 2, 0, 2)},
       {{"a", "b"}}},
      {"double speed ends earlier on the timeline",
       {with_out(audio_clip("a", 0, 0, 4, 2.0), 0.5), audio_clip("b", 2, 0, 1), audio_clip("c", 4, 0, 1)},
       {{"a", "b"}, {"c"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids_of(_fold_audio_crossfade_pairs(Track{.kind = "audio", .clips = c.clips})), c.groups) << c.what;
  }
}

TEST(CrossfadeGroups, TheEarlierClipsOutgoingTransitionSetsTheLength) {
  const Clip a = audio_clip("a", 0, 0, 2), b = audio_clip("b", 2, 0, 2);
  EXPECT_EQ(_crossfade_duration_between(a, b), 0.5);
  EXPECT_EQ(_crossfade_duration_between(with_out(a, 1.0), with_in(b, 0.3)), 1.0);
  EXPECT_EQ(_crossfade_duration_between(a, with_in(b, 0.3)), 0.3);
  EXPECT_EQ(_crossfade_duration_between(with_out(a, 0.0), b), 0.0);
}

TEST(CrossfadeGroups, InputArgumentsReadTheSourceRangeInTheDocumentsNumberKinds) {
  EXPECT_EQ(_clip_input_args(audio_clip("a", 0, 10.0, 4.0), "/m/a.mp4"),
            (Texts{"-ss", "10.0", "-t", "4.0", "-i", "/m/a.mp4"}));
  Clip whole = Clip{.id = "w", .in_point_s = 2, .out_point_s = 5};
  EXPECT_EQ(_clip_input_args(whole, "/m/w.mp4"), (Texts{"-ss", "2", "-t", "3", "-i", "/m/w.mp4"}));
  EXPECT_EQ(_clip_input_args(whole, std::nullopt), std::nullopt);
  EXPECT_EQ(_clip_input_args(whole, ""), std::nullopt);
}

struct Emitted {
  Texts inputs;
  std::vector<std::string> parts;
  int next = 0;
  std::vector<std::string> labels;
};

Emitted emit(const std::vector<Clip>& group, int input_index, const std::string& label,
             const std::map<std::string, std::string>& paths) {
  Emitted e;
  auto [next, labels] = _emit_audio_group(group, paths, e.inputs, e.parts, input_index, label);
  e.next = next;
  e.labels = labels;
  return e;
}

TEST(CrossfadeGroups, AGroupOfTwoCrossfadesAcrossTheJoin) {
  const Clip a = with_out(audio_clip("A", 0.0, 10.0, 4.0), 0.5);
  const Clip b = audio_clip("B", 4.0, 0.0, 3.0);
  const Emitted e = emit({a, b}, 3, "t0g1", {{"A", "/m/a's.mp4"}, {"B", "/m/b.mp4"}});
  EXPECT_EQ(e.inputs, (Texts{"-ss", "10.0", "-t", "4.5", "-i", "/m/a's.mp4", "-ss", "0.0", "-t", "3.0", "-i",
                             "/m/b.mp4"}));
  EXPECT_EQ(e.parts, (std::vector<std::string>{"[3:a]aresample=async=1:min_hard_comp=0.01:first_pts=0,aresample=out_chlayout=stereo:out_sample_fmt=fltp,afade=t=out:st=4.000:d=0.500,adelay=0|0:all=1[t0g1c0]",
                                               "[4:a]aresample=async=1:min_hard_comp=0.01:first_pts=0,aresample=out_chlayout=stereo:out_sample_fmt=fltp,afade=t=in:st=0:d=0.500,adelay=4000|4000:all=1[t0g1c1]"}));
  EXPECT_EQ(e.next, 5);
  EXPECT_EQ(e.labels, (std::vector<std::string>{"t0g1c0", "t0g1c1"}));
}

TEST(CrossfadeGroups, ClipStatementsByPlacementAndSpeed) {
  struct Case {
    const char* what;
    std::vector<Clip> group;
    Texts inputs;
    std::vector<std::string> parts;
  };
  const std::map<std::string, std::string> paths = {{"a", "/m/a"}, {"b", "/m/b"}, {"c", "/m/c"}};
  const Case cases[] = {
      {"a group of one: its source duration and the delay alone",
       {audio_clip("a", 1.2345, 1.0, 2.0)},
       {"-ss", "1.0", "-t", "2.0", "-i", "/m/a"},
       {"[1:a]aresample=async=1:min_hard_comp=0.01:first_pts=0,aresample=out_chlayout=stereo:out_sample_fmt=fltp,adelay=1234|1234:all=1[g]"}},
      {"1.001 s truncates to 1000 ms", {audio_clip("a", 1.001, 0.0, 1.0)},
       {"-ss", "0.0", "-t", "1.0", "-i", "/m/a"}, {"[1:a]aresample=async=1:min_hard_comp=0.01:first_pts=0,aresample=out_chlayout=stereo:out_sample_fmt=fltp,adelay=1000|1000:all=1[g]"}},
      {"double speed reads twice the crossfade's source",
       {with_out(audio_clip("a", 0.0, 0.0, 4.0, 2.0), 0.5), audio_clip("b", 2.0, 0.0, 1.0)},
       {"-ss", "0.0", "-t", "5.0", "-i", "/m/a", "-ss", "0.0", "-t", "1.0", "-i", "/m/b"},
       {"[1:a]aresample=async=1:min_hard_comp=0.01:first_pts=0,aresample=out_chlayout=stereo:out_sample_fmt=fltp,atempo=2.0,afade=t=out:st=2.000:d=0.500,adelay=0|0:all=1[gc0]",
        "[2:a]aresample=async=1:min_hard_comp=0.01:first_pts=0,aresample=out_chlayout=stereo:out_sample_fmt=fltp,afade=t=in:st=0:d=0.500,adelay=2000|2000:all=1[gc1]"}},
      {"a zero-length transition: grouped, but no fades and no extra source",
       {with_out(audio_clip("a", 0.0, 0.0, 1.0), 0.0), audio_clip("b", 1.0, 0.0, 1.0)},
       {"-ss", "0.0", "-t", "1.0", "-i", "/m/a", "-ss", "0.0", "-t", "1.0", "-i", "/m/b"},
       {"[1:a]aresample=async=1:min_hard_comp=0.01:first_pts=0,aresample=out_chlayout=stereo:out_sample_fmt=fltp,adelay=0|0:all=1[gc0]", "[2:a]aresample=async=1:min_hard_comp=0.01:first_pts=0,aresample=out_chlayout=stereo:out_sample_fmt=fltp,adelay=1000|1000:all=1[gc1]"}},
      {"the middle of three fades both ways",
       {with_out(audio_clip("a", 0.0, 0.0, 1.0), 0.25), with_out(audio_clip("b", 1.0, 0.0, 1.0), 0.0625),
        audio_clip("c", 2.0, 0.0, 1.0)},
       {"-ss", "0.0", "-t", "1.25", "-i", "/m/a", "-ss", "0.0", "-t", "1.0625", "-i", "/m/b", "-ss", "0.0", "-t",
        "1.0", "-i", "/m/c"},
       {"[1:a]aresample=async=1:min_hard_comp=0.01:first_pts=0,aresample=out_chlayout=stereo:out_sample_fmt=fltp,afade=t=out:st=1.000:d=0.250,adelay=0|0:all=1[gc0]",
        "[2:a]aresample=async=1:min_hard_comp=0.01:first_pts=0,aresample=out_chlayout=stereo:out_sample_fmt=fltp,afade=t=in:st=0:d=0.250,afade=t=out:st=1.000:d=0.062,adelay=1000|1000:all=1[gc1]",
        "[3:a]aresample=async=1:min_hard_comp=0.01:first_pts=0,aresample=out_chlayout=stereo:out_sample_fmt=fltp,afade=t=in:st=0:d=0.062,adelay=2000|2000:all=1[gc2]"}},
  };
  for (const Case& c : cases) {
    const Emitted e = emit(c.group, 1, "g", paths);
    EXPECT_EQ(e.inputs, c.inputs) << c.what;
    EXPECT_EQ(e.parts, c.parts) << c.what;
    EXPECT_EQ(e.next, 1 + static_cast<int>(c.group.size())) << c.what;
  }
}

TEST(CrossfadeGroups, AClipWithoutASourceEndsTheGroupAfterItsPredecessors) {
  Emitted e;
  const std::vector<Clip> group = {with_out(audio_clip("a", 0, 0, 1), 0.5), audio_clip("lost", 1, 0, 1)};
  try {
    _emit_audio_group(group, {{"a", "/m/a"}}, e.inputs, e.parts, 1, "g");
    FAIL() << "placed a clip without a source";
  } catch (const RenderError& err) {
    EXPECT_EQ(std::string(err.what()), "Clip 'lost' has no local source file for the audio mix.");
  }
  EXPECT_EQ(e.inputs.size(), 6u);
  EXPECT_EQ(e.parts.size(), 1u);
}

TEST(CrossfadeGroups, OnlyClipsWhoseSourceHasSoundAreKept) {
  testing::FakeProbes probes;
  const std::vector<Clip> group = {audio_clip("a", 0, 0, 1), audio_clip("b", 1, 0, 1), audio_clip("c", 2, 0, 1)};
  const auto kept = _audible_clips(group, {{"a", "/m/xf_silent_a.mp4"}, {"b", "/m/xf_b.mp4"}, {"c", "/m/xf_broken_c"}});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, "b");
  EXPECT_EQ(probes.probed().size(), 3u);
}

TEST(CrossfadeGroups, SumsUseAmixWithoutNormalisingOrAnullForOne) {
  EXPECT_EQ(_sum_statement({"x"}, "out"), "[x]anull[out]");
  EXPECT_EQ(_sum_statement({"x", "y", "z"}, "out"), "[x][y][z]amix=inputs=3:duration=longest:normalize=0[out]");
}

}  // namespace
}  // namespace kovtan::timeline_render
