// The track join's ffmpeg command: the graph's statements in order (conform, audio, joins, lead), the choice
// and length of transitions, and the audio-free form. The real ffmpeg runs are in track_join_media_test.
#include "render/track_join.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"

namespace kovtan::timeline_render {
namespace {

using timeline::Clip;
using timeline::Transition;

Clip span(const std::string& id, double start_s, double end_s) {
  return Clip{.id = id, .in_point_s = 0.0, .out_point_s = end_s - start_s, .timeline_start_s = start_s};
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t at = text.find(sep); at != std::string::npos; at = text.find(sep, from)) {
    out.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  out.push_back(text.substr(from));
  return out;
}

std::vector<std::string> statements_of(const std::vector<std::string>& cmd) {
  auto it = std::find(cmd.begin(), cmd.end(), "-filter_complex");
  return it == cmd.end() ? std::vector<std::string>{} : split(*(it + 1), ';');
}

std::vector<std::string> paths(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("/tmp/seg_" + std::to_string(i) + ".mp4");
  return out;
}

TEST(TrackJoin, WorkedExampleCommand) {
  Clip a = span("A", 0.5, 1.5);
  a.transition_out = Transition{.kind = "crossfade", .duration_s = 0.5};
  Clip b = span("B", 2.0, 4.0);
  const auto cmd = _join_command({"/w/a.mp4", "/w/b.mp4"}, {a, b}, {true, false}, "/w/base_video.mp4", 30, 0.0);
  const std::vector<std::string> want_graph = {
      "[0:v]tpad=stop_mode=clone:stop=1,settb=AVTB,setpts=PTS-(0.016665666666666665)/TB,"
      "fps=30:start_time=0:round=up:eof_action=pass,"
      "format=yuv444p,setsar=1,setpts=PTS-STARTPTS,tpad=stop_mode=clone:stop=30,"
      "trim=end_frame=30,tpad=stop_mode=add:stop=15:color=black,setpts=PTS-STARTPTS,settb=AVTB[v0]",
      "[2:a]aformat=sample_rates=48000:channel_layouts=stereo,aresample=async=1:min_hard_comp=0.01:first_pts=0,"
      "apad,atrim=0:1.500000,"
      "asetpts=PTS-STARTPTS[a0]",
      "[1:v]tpad=stop_mode=clone:stop=1,settb=AVTB,setpts=PTS-(0.016665666666666665)/TB,"
      "fps=30:start_time=0:round=up:eof_action=pass,"
      "format=yuv444p,setsar=1,setpts=PTS-STARTPTS,tpad=stop_mode=clone:stop=60,"
      "trim=end_frame=60,setpts=PTS-STARTPTS,settb=AVTB[v1]",
      "anullsrc=r=48000:cl=stereo,apad,atrim=0:2.000000,asetpts=PTS-STARTPTS[a1]",
      "[v0]setpts=N/30/TB,tpad=stop_mode=clone:stop=15[vp1]",
      "[vp1][v1]xfade=transition=fade:duration=0.500000:offset=1.500000[vj1]",
      "[a0]apad=pad_dur=0.500000[ap1]",
      "[ap1][a1]acrossfade=d=0.500000[aj1]",
      "[vj1]tpad=start=15:start_mode=add:color=black[vlead]",
      "[aj1]adelay=500:all=1[alead]",
  };
  std::string graph;
  for (const auto& s : want_graph) graph += (graph.empty() ? "" : ";") + s;
  // Each segment is opened for its picture, and the one with sound once more for its sound alone (input 2),
  // so that neither chain's reading decodes frames the other chain holds on to.
  const std::vector<std::string> want = {
      "ffmpeg", "-y", "-copyts", "-threads", "1", "-i", "/w/a.mp4", "-threads", "1", "-i", "/w/b.mp4",
      "-threads", "1", "-i", "/w/a.mp4", "-filter_complex", graph, "-map", "[vlead]", "-map", "[alead]", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-r", "30", "-threads", "0",
      "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709", "-color_range", "tv",
      "-c:a", "aac", "/w/base_video.mp4"};
  EXPECT_EQ(cmd, want);
}

// A track with a blend is taken to 4:4:4 once, at its segments (xfade blends only 4:4:4); one without stays
// 4:2:0 to the encode. The format the join is sized by is the one its command uses.
TEST(TrackJoin, PictureFormatFollowsWhetherAnythingBlends) {
  Clip a = span("a", 0.0, 1.0), b = span("b", 1.0, 2.0), c = span("c", 2.0, 3.0);
  for (const auto& [blend, format] : {std::pair{false, "yuv420p"}, std::pair{true, "yuv444p"}}) {
    if (blend) c.transition_in = Transition{.kind = "wipe", .duration_s = 0.5};
    const auto st = statements_of(_join_command(paths(3), {a, b, c}, {false, false, false}, "/o.mp4", 30, 0.0));
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_NE(st[i].find(std::string("format=") + format + ","), std::string::npos) << st[i];
    }
    EXPECT_EQ(_join_picture_format({a, b, c}, 30), format);
  }
  // A rate the join refuses, or no clips, sizes nothing beyond 4:2:0.
  EXPECT_EQ(_join_picture_format({a, b, c}, 0), "yuv420p");
  EXPECT_EQ(_join_picture_format({a, b, c}, "30"), "yuv420p");
  EXPECT_EQ(_join_picture_format({}, 30), "yuv420p");
}

// ffmpeg's slideup leaves a row of some frames unwritten: slide_up is slidedown on the pictures turned
// upside down, turned back.
TEST(TrackJoin, SlideUpIsSlideDownUpsideDown) {
  Clip a = span("a", 0.0, 1.0), b = span("b", 1.0, 2.0);
  a.transition_out = Transition{.kind = "slide_up", .duration_s = 0.5};
  const auto st = statements_of(_join_command(paths(2), {a, b}, {false, false}, "/o.mp4", 30, 0.0));
  ASSERT_EQ(st.size(), 6u);
  EXPECT_EQ(st[3], "[vp1]vflip[vp1f]");
  EXPECT_EQ(st[4], "[v1]vflip[v1f]");
  EXPECT_EQ(st[5], "[vp1f][v1f]xfade=transition=slidedown:duration=0.500000:offset=1.000000,vflip[vj1]");
}

// Statements come per segment (video then audio), then the joins in clip order, each building on the
// previous join, then the lead.
TEST(TrackJoin, StatementOrderWithCutThenTransition) {
  Clip c0 = span("c0", 0.0, 1.0);
  Clip c1 = span("c1", 1.0, 2.0);
  Clip c2 = span("c2", 2.0, 3.0);
  c2.transition_in = Transition{.kind = "wipe", .duration_s = 0.25};
  const auto st = statements_of(_join_command(paths(3), {c0, c1, c2}, {true, true, true}, "/o.mp4", 30, 0.0));
  std::vector<std::string> labels;
  for (const auto& s : st) labels.push_back(s.substr(s.rfind('[')));
  EXPECT_EQ(labels, (std::vector<std::string>{"[v0]", "[a0]", "[v1]", "[a1]", "[v2]", "[a2]", "[vj1]", "[aj1]",
                                              "[vp2]", "[vj2]", "[ap2]", "[aj2]"}));
  EXPECT_EQ(st[6], "[v0][v1]concat=n=2:v=1:a=0[vj1]");  // the transition after it renumbers the frames
  EXPECT_EQ(st[7], "[a0][a1]concat=n=2:v=0:a=1[aj1]");
  // 0.25 s is 7.5 frames at 30 fps: the transition lasts 8 whole frames, picture and sound alike.
  EXPECT_EQ(st[8], "[vj1]setpts=N/30/TB,tpad=stop_mode=clone:stop=8[vp2]");
  EXPECT_EQ(st[9], "[vp2][v2]xfade=transition=wipeleft:duration=0.266667:offset=2.000000[vj2]");
  EXPECT_EQ(st[10], "[aj1]apad=pad_dur=0.266667[ap2]");
  EXPECT_EQ(st[11], "[ap2][a2]acrossfade=d=0.266667[aj2]");
}

// One-frame parts give concat no length, so the running video is numbered afresh once after the last cut.
TEST(TrackJoin, ARunOfCutsIsRenumberedOnceAtItsEnd) {
  const auto st = statements_of(_join_command(paths(3), {span("c0", 0.0, 0.1), span("c1", 0.1, 0.2), span("c2", 0.2, 0.3)},
                                              {false, false, false}, "/o.mp4", 10, 0.0));
  ASSERT_EQ(st.size(), 5u);
  EXPECT_NE(st[0].find("setpts=PTS-(0.049999)/TB,fps=10:start_time=0:round=up:"), std::string::npos) << st[0];
  EXPECT_EQ(st[3], "[v0][v1]concat=n=2:v=1:a=0[vj1]");
  EXPECT_EQ(st[4], "[vj1][v2]concat=n=2:v=1:a=0,setpts=N/10/TB[vj2]");
}

// A segment of a faster source reaches half of its own frame (60 fps at 30: the even frames), one of unknown
// rate half an output frame; a stated reach past half an output frame is held to it.
TEST(TrackJoin, EachSegmentPicksWithItsOwnReach) {
  const std::vector<double> reach = {1.0 / 120, 0.0, 1.0};
  const auto st = statements_of(_join_command(paths(3), {span("c0", 0.0, 0.1), span("c1", 0.1, 0.2), span("c2", 0.2, 0.3)},
                                              {false, false, false}, "/o.mp4", 30, 0.0, &reach));
  EXPECT_NE(st[0].find("setpts=PTS-(0.008332333333333334)/TB,fps=30:"), std::string::npos) << st[0];
  EXPECT_NE(st[1].find("setpts=PTS-(0.016665666666666665)/TB,fps=30:"), std::string::npos) << st[1];
  EXPECT_NE(st[2].find("setpts=PTS-(0.016665666666666665)/TB,fps=30:"), std::string::npos) << st[2];
}

// Which transition plays between two clips, and for how long: the xfade statement of the join, or "" for a
// hard cut. The later clip is 1 s (30 frames) plus `later_gap_s` of black before a third clip.
TEST(TrackJoin, TransitionRules) {
  const Transition absent{.kind = "__absent__", .duration_s = 0};
  const struct {
    std::string name;
    Transition out;  // the earlier clip's transition_out
    Transition in;   // the later clip's transition_in
    std::string want_xfade;
  } cases[] = {
      {"none", absent, absent, ""},
      {"transition_in alone", absent, Transition{"dissolve", 0.5}, "dissolve:duration=0.500000"},
      {"transition_out wins kind and length", Transition{"slide_down", 0.2}, Transition{"wipe", 0.7},
       "slidedown:duration=0.200000"},
      {"a cut transition_out overrides transition_in", Transition{"cut", 0.5}, Transition{"wipe", 0.5}, ""},
      {"cut on the way in", absent, Transition{"cut", 0.5}, ""},
      {"zero length is a cut", Transition{"crossfade", 0}, absent, ""},
      {"negative length is a cut", Transition{"crossfade", -1}, absent, ""},
      {"unknown kind fades", Transition{"sparkle", 0.5}, absent, "fade:duration=0.500000"},
      {"kinds match case", Transition{"Wipe_Left", 0.5}, absent, "fade:duration=0.500000"},
      {"integer length", Transition{"circle_open", 1}, absent, "circleopen:duration=1.000000"},
      {"longer than the later slot is cut to it", Transition{"crossfade", 5.0}, absent,
       "fade:duration=1.000000"},
      {"whole frames: 9.3 frames play 9", Transition{"crossfade", 0.31}, absent, "fade:duration=0.300000"},
      {"under half a frame is a cut", Transition{"crossfade", 0.015}, absent, ""},
  };
  for (const auto& c : cases) {
    Clip earlier = span("e", 0.0, 3.0);
    Clip later = span("l", 3.0, 4.0);
    if (c.out.kind != "__absent__") earlier.transition_out = c.out;
    if (c.in.kind != "__absent__") later.transition_in = c.in;
    const auto st = statements_of(_join_command(paths(2), {earlier, later}, {false, false}, "/o.mp4", 30, 0.0));
    std::string xfade;
    for (const auto& s : st) {
      if (s.find("xfade=transition=") != std::string::npos) {
        const std::size_t from = s.find("xfade=transition=") + 17;
        xfade = s.substr(from, s.find(":offset") - from);
        EXPECT_NE(s.find(":offset=3.000000[vj1]"), std::string::npos) << c.name << ": " << s;
      }
    }
    EXPECT_EQ(xfade, c.want_xfade) << c.name;
    EXPECT_EQ(_join_picture_format({earlier, later}, 30), c.want_xfade.empty() ? "yuv420p" : "yuv444p") << c.name;
  }
}

// The limit is the later clip's whole slot (its frames and the gap after it), never the earlier clip.
TEST(TrackJoin, TransitionLengthCountsTheLaterGap) {
  Clip a = span("a", 0.0, 0.2);
  a.transition_out = Transition{"crossfade", 2.0};
  Clip b = span("b", 0.2, 1.2);  // 30 frames, then 0.8 s of black before c
  Clip c = span("c", 2.0, 3.0);
  const auto st = statements_of(_join_command(paths(3), {a, b, c}, {true, false, true}, "/o.mp4", 30, 0.0));
  EXPECT_EQ(st[6], "[v0]setpts=N/30/TB,tpad=stop_mode=clone:stop=54[vp1]");
  EXPECT_EQ(st[7], "[vp1][v1]xfade=transition=fade:duration=1.800000:offset=0.200000[vj1]");
  EXPECT_EQ(st[9], "[ap1][a1]acrossfade=d=1.800000[aj1]");
  EXPECT_EQ(st[10], "[vj1][v2]concat=n=2:v=1:a=0,setpts=N/30/TB[vj2]");
}

// A transition starts on the later clip's first frame. Its offset is that frame's time cut down to the
// microsecond, as ffmpeg cuts the frame's own time: rounded up (1/24 s as 0.041667) it would lie after the
// frame, and the transition and every later clip would start one frame late.
TEST(TrackJoin, TransitionOffsetsNeverLieAfterTheirFrame) {
  const struct {
    int fps;
    int frames_before;  // frames of the earlier clip
    std::string offset;
  } cases[] = {{24, 4, "0.166666"}, {60, 1, "0.016666"}, {30, 39, "1.300000"}, {25, 3, "0.120000"},
               // ffmpeg numbers frame 201 at 25 fps 8039999 µs: (201 / 25) / 1e-6 falls short of 8040000.
               {25, 201, "8.039999"}};
  for (const auto& c : cases) {
    Clip a = span("a", 0.0, static_cast<double>(c.frames_before) / c.fps);
    a.transition_out = Transition{"crossfade", 2.0 / c.fps};
    Clip b = span("b", static_cast<double>(c.frames_before) / c.fps, static_cast<double>(c.frames_before) / c.fps + 1.0);
    const auto st = statements_of(_join_command(paths(2), {a, b}, {false, false}, "/o.mp4", c.fps, 0.0));
    ASSERT_EQ(st.size(), 4u) << c.fps;
    EXPECT_EQ(st[2], "[v0]setpts=N/" + std::to_string(c.fps) + "/TB,tpad=stop_mode=clone:stop=2[vp1]") << c.fps;
    EXPECT_NE(st[3].find(":offset=" + c.offset + "[vj1]"), std::string::npos) << c.fps << ": " << st[3];
  }
}

// One run joins at most forty inputs, fewer where the run would hold more than the join phase may (a run
// keeps every input it has read until it ends), and at least two; runs go at once only as far as they fit in
// it together. A track that blends is joined in 4:4:4, whose frames hold twice the bytes: fewer inputs a run.
// A run of two 4K inputs is over it on its own and goes alone.
TEST(TrackJoin, GroupSizeAndRunsAtOnceFollowTheFrameSizeAndFormat) {
  const struct {
    int width, height;
    const char* format;
    std::size_t pieces, at_once_of_8;
  } cases[] = {{160, 90, "yuv420p", 40, 1},     {640, 360, "yuv420p", 31, 1},   {1280, 720, "yuv420p", 14, 1},
               {1920, 1080, "yuv420p", 6, 1},   {3840, 2160, "yuv420p", 2, 1},  {15360, 8640, "yuv420p", 2, 1},
               {0, 0, "yuv420p", 40, 1},        {160, 90, "yuv444p", 39, 1},    {640, 360, "yuv444p", 23, 1},
               {1280, 720, "yuv444p", 9, 1},    {1920, 1080, "yuv444p", 3, 1},  {3840, 2160, "yuv444p", 2, 1}};
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.format;
    const std::size_t pieces = _join_group_pieces(c.width, c.height, c.format);
    EXPECT_EQ(pieces, c.pieces) << what;
    EXPECT_EQ(_join_workers(c.width, c.height, c.format, pieces, 8), c.at_once_of_8) << what;
    if (pieces > 2) {
      EXPECT_LE(join_run_bytes(c.width, c.height, pieces, c.format), kJoinPhaseBytes) << what;
    }
    if (pieces < kJoinGroupPieces) {
      EXPECT_GT(join_run_bytes(c.width, c.height, pieces + 1, c.format), kJoinPhaseBytes) << what;
    }
  }
  // Small runs share the phase (seven of two 160x90 inputs fit), never more of them than the render's workers.
  EXPECT_EQ(_join_workers(160, 90, "yuv420p", 2, 4), 4u);
  EXPECT_EQ(_join_workers(160, 90, "yuv420p", 2, 12), 7u);
  EXPECT_EQ(_join_workers(160, 90, "yuv420p", 2, 0), 1u);
  // The measured cost: in 4:2:0 28 MiB and 26 frames for the run, 6 MiB and nine frames for each input; in
  // 4:4:4, frames of twice the bytes, 28 MiB and 21 frames for the run, 7 MiB and seven for each input.
  EXPECT_EQ(join_run_bytes(1920, 1080, 12, "yuv420p"),
            28LL * 1048576 + 26 * 3110400 + 12 * (6LL * 1048576 + 9 * 3110400));
  EXPECT_EQ(join_run_bytes(1920, 1080, 12, "yuv444p"),
            28LL * 1048576 + 21 * 6220800 + 12 * (7LL * 1048576 + 7 * 6220800));
}

TEST(TrackJoin, StagedJoinDiskEstimate) {
  constexpr long long kMax = std::numeric_limits<long long>::max();
  // An hour of 1080p at 30 fps: 0.6 of the raw 4:2:0 frame plus float stereo sound, per frame.
  const long long hour = static_cast<long long>(108000 * (0.6 * 1.5 * 1920 * 1080 + 48000.0 * 8 / 30));
  // Stretches of a track that blends keep 4:4:4: twice the picture's bytes.
  const long long hour_444 = static_cast<long long>(108000 * (0.6 * 3.0 * 1920 * 1080 + 48000.0 * 8 / 30));
  const struct {
    long long frames;
    const char* format;
    std::size_t pieces, group, workers;
    long long bytes;
  } cases[] = {
      {108000, "yuv420p", 38, 38, 1, 0},                 // one run: no stretches
      {108000, "yuv420p", 39, 38, 4, hour},              // one level of stretches
      {108000, "yuv420p", 38 * 38, 38, 4, hour},         // still one level: the stretches fit one final run
      // A second level (two runs of the 39 stretches): one run at a time holds its half twice while it runs
      // (its inputs until it ends, and its output); two or more at once, both halves.
      {108000, "yuv420p", 38 * 38 + 1, 38, 1, 3 * hour / 2},
      {108000, "yuv420p", 38 * 38 + 1, 38, 2, 2 * hour},
      {108000, "yuv420p", 38 * 38 + 1, 38, 8, 2 * hour},
      {108000, "yuv420p", 38 * 38 + 1, 38, 0, 3 * hour / 2},  // no workers given: one
      // A third level: the deepest level, of two runs, holds the most.
      {108000, "yuv420p", 38 * 38 * 38 + 1, 38, 1, 3 * hour / 2},
      {108000, "yuv420p", 2000, 23, 1, 5 * hour / 4},  // 87 stretches, then four runs of them
      {108000, "yuv444p", 39, 38, 1, hour_444},
      {108000, "yuv444p", 38 * 38 + 1, 38, 2, 2 * hour_444},
      {0, "yuv420p", 500, 38, 1, 0},
      {kMax, "yuv420p", 500, 38, 1, kMax},  // held at the top, not wrapped
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(static_cast<double>(
                    staged_join_bytes(c.frames, 30.0, 1920, 1080, c.format, c.pieces, c.group, c.workers)),
                static_cast<double>(c.bytes), 1e-9 * static_cast<double>(c.bytes) + 1)
        << c.frames << " frames, " << c.format << ", " << c.pieces << " pieces, " << c.workers << " at once";
  }
}

// Where the disk is short for the stretches, only a track of at most two groups is joined in one run: a
// longer one could not be (every segment open at once, a filter graph past ffmpeg's argument limit), so it
// is staged all the same.
TEST(TrackJoin, ATrackJoinsInOneRunOnlyWhereTheDiskIsShortAndTheTrackIsShort) {
  constexpr std::size_t kOne = std::numeric_limits<std::size_t>::max();
  const struct {
    std::size_t pieces;
    double need, available;
    std::size_t group;
  } cases[] = {
      {23, 0, 0, 23},        // one group: one run anyway
      {2000, 1e10, 2e10, 23},  // room enough: staged
      {2000, 1e10, 1e10, 23},  // exactly enough
      {24, 1e10, 1e9, kOne},  // short disk, two groups: one run
      {46, 1e10, 1e9, kOne},
      {47, 1e10, 1e9, 23},    // short disk, too long for one run: staged all the same
      {2000, 1e10, 0, 23},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_join_group_for_disk(c.pieces, 23, c.need, c.available), c.group)
        << c.pieces << " pieces, " << c.available << " of " << c.need << " bytes";
  }
}

TEST(TrackJoin, SilentTracksAndOrigins) {
  const Clip first = span("x", 0.5, 1.5);
  // No segment has sound: no audio statements, no audio map, "-an".
  auto cmd = _join_command(paths(1), {first}, {false}, "/o.mp4", 30, 0.0);
  EXPECT_EQ(statements_of(cmd).size(), 2u);
  EXPECT_EQ(std::count(cmd.begin(), cmd.end(), "-map"), 1);
  EXPECT_EQ(cmd[cmd.size() - 2], "-an");
  EXPECT_EQ(statements_of(cmd)[1], "[v0]tpad=start=15:start_mode=add:color=black[vlead]");
  // Without an origin the output starts with the first clip: no lead.
  cmd = _join_command(paths(1), {first}, {true}, "/o.mp4", 30, std::nullopt);
  EXPECT_EQ(statements_of(cmd).size(), 2u);
  EXPECT_EQ(cmd[std::find(cmd.begin(), cmd.end(), "-map") - cmd.begin() + 1], "[v0]");
  // The audio delay is the lead in whole milliseconds, ties to even: 1 frame at 16 fps is 62.5 ms.
  cmd = _join_command(paths(1), {span("y", 1.0 / 16, 1.0)}, {true}, "/o.mp4", 16, 0.0);
  EXPECT_EQ(statements_of(cmd).back(), "[a0]adelay=62:all=1[alead]");
}

TEST(TrackJoin, RefusesMalformedCalls) {
  EXPECT_THROW(_join_command({}, {}, {}, "/o.mp4", 30, 0.0), std::invalid_argument);
  EXPECT_THROW(_join_command(paths(2), {span("a", 0, 1)}, {false}, "/o.mp4", 30, 0.0), std::invalid_argument);
  EXPECT_THROW(_join_command(paths(1), {span("a", 0, 1)}, {false}, "/o.mp4", 0, 0.0), std::invalid_argument);
  EXPECT_THROW(_join_command(paths(1), {span("a", 0, 1)}, {false}, "/o.mp4", "30", 0.0), std::invalid_argument);
  EXPECT_THROW(_concat_with_transitions({}, {}, "/tmp", "/o.mp4", 30, 0.0), std::invalid_argument);
}

TEST(TrackJoin, KindTable) {
  EXPECT_EQ(XFADE_KIND_MAP.size(), 38u);
  EXPECT_EQ(_xfade_name("diag_bottom_right"), "diagbr");
  EXPECT_EQ(_xfade_name("open_horizontal"), "horzopen");
  EXPECT_EQ(_xfade_name(Json(3)), "fade");
}

}  // namespace
}  // namespace kovtan::timeline_render
