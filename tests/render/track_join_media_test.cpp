// The track join on real segments: every transition kind blends where the later clip starts, the joined
// track has exactly the frames of its slots with 48 kHz stereo sound padded to the picture, a join in stages
// gives the one run's track, and unreadable or mismatched segments end the join with a RenderError.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/process.h"
#include "media_tools/ffmpeg_runner.h"
#include "render/track_join.h"
#include "support/build_cache.h"
#include "support/media_fixtures.h"
#include "support/numbered_frames.h"
#include "support/test_paths.h"

namespace kovtan::timeline_render {
namespace {

namespace fs = std::filesystem;
using timeline::Clip;
using timeline::Transition;

constexpr int kW = 160, kH = 120;

// A 1 s colour clip at 160x120, 30 fps, with a 440 Hz tone or without sound.
std::string colour_clip(const std::string& colour, bool with_audio) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "color=c=" + colour + ":s=160x120:r=30:d=1"};
  if (with_audio) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=f=440:d=1"});
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (with_audio) {
    args.insert(args.end(), {"-c:a", "aac", "-shortest"});
  } else {
    args.push_back("-an");
  }
  return testing::custom_media_fixture("join_" + colour + (with_audio ? "_tone" : "_silent") + "_1s_160x120.mp4",
                                       args);
}

Clip span(const std::string& id, double start_s, double end_s) {
  return Clip{.id = id, .in_point_s = 0.0, .out_point_s = end_s - start_s, .timeline_start_s = start_s};
}

// Mean absolute difference per byte between two RGB frames.
double frame_distance(const std::string& a, const std::string& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) -
                                                            static_cast<unsigned char>(b[i]));
  return sum / static_cast<double>(a.size());
}

// Every frame of a video as raw RGB, in order.
std::vector<std::string> all_frames(const std::string& path) {
  auto r = process::run({"ffmpeg", "-v", "error", "-i", path, "-fps_mode", "passthrough", "-f", "rawvideo",
                         "-pix_fmt", "rgb24", "pipe:1"},
                        60.0);
  EXPECT_EQ(r.returncode, 0) << r.err;
  const std::size_t size = kW * kH * 3;
  EXPECT_EQ(r.out.size() % size, 0u) << path;
  std::vector<std::string> out;
  for (std::size_t at = 0; at + size <= r.out.size(); at += size) out.push_back(r.out.substr(at, size));
  return out;
}

class TrackJoinMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp/track_join_media");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string out(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

class TransitionKinds : public TrackJoinMedia, public ::testing::WithParamInterface<std::string> {};

// Red (with sound) for 1 s, then blue (silent) for 1 s with a 0.5 s transition at 1.0 s: the picture is red
// before it, blue after it and neither half way through; a "cut" is a hard join.
TEST_P(TransitionKinds, BlendsWhereTheLaterClipStarts) {
  const std::string kind = GetParam();
  Clip red = span("red", 0.0, 1.0);
  red.transition_out = Transition{.kind = kind, .duration_s = 0.5};
  const std::string path = out(kind + ".mp4");
  _concat_with_transitions({colour_clip("red", true), colour_clip("blue", false)}, {red, span("blue", 1.0, 2.0)},
                           dir_, path, 30, 0.0);

  // One decode gives the frame count and the pictures: 29 is the last red frame, 31..44 lie inside the
  // transition, 46 is blue. Sound and stream checks are left to the layouts below.
  const auto f = all_frames(path);
  ASSERT_EQ(f.size(), 60u);
  const std::string& last_red = f[29];
  const std::string& blue = f[46];
  ASSERT_GT(frame_distance(last_red, blue), 60) << "red and blue differ";
  int blended = 0;
  for (int k = 31; k <= 44; ++k) {
    if (frame_distance(f[k], last_red) > 8 && frame_distance(f[k], blue) > 8) ++blended;
  }
  if (kind == "cut") {
    EXPECT_EQ(blended, 0);
    EXPECT_LT(frame_distance(f[30], blue), 3) << "a cut shows the later clip at once";
  } else {
    EXPECT_GE(blended, 3) << kind << ": no frame of the transition mixes the two clips";
  }
}

std::vector<std::string> all_kinds() {
  std::vector<std::string> kinds;
  for (const auto& [kind, name] : XFADE_KIND_MAP) kinds.push_back(kind);
  return kinds;
}

INSTANTIATE_TEST_SUITE_P(AllKinds, TransitionKinds, ::testing::ValuesIn(all_kinds()),
                         [](const auto& info) { return info.param; });

// The lead, the gap and the transition of the worked layout: 15 black frames, red, black, then blue, 4.0 s
// of picture and sound.
TEST_F(TrackJoinMedia, LeadGapAndTransitionKeepTheTimelineLength) {
  Clip a = span("A", 0.5, 1.5);
  a.transition_out = Transition{.kind = "crossfade", .duration_s = 0.5};
  const std::string path = out("worked.mp4");
  _concat_with_transitions({colour_clip("red", true), colour_clip("blue", false)}, {a, span("B", 2.0, 4.0)}, dir_,
                           path, 30, 0.0);
  const testing::ProbeInfo p = testing::probe(path);
  EXPECT_EQ(p.frames, 120);
  EXPECT_NEAR(p.duration_s, 4.0, 0.05);
  EXPECT_TRUE(p.has_audio);

  const auto f = all_frames(path);
  ASSERT_EQ(f.size(), 120u);
  const std::string black(kW * kH * 3, '\0');
  EXPECT_LT(frame_distance(f[5], black), 3) << "lead";
  EXPECT_GT(frame_distance(f[30], black), 40) << "clip A";
  EXPECT_LT(frame_distance(f[55], black), 3) << "gap before B";
  EXPECT_GT(frame_distance(f[100], black), 40) << "clip B";
}

// Two transitions in a row: the second one builds on the first one's output and must not cut the track
// short or shift the last clip.
TEST_F(TrackJoinMedia, ChainedTransitionsKeepEveryFrame) {
  Clip a = span("a", 0.0, 1.0);
  a.transition_out = Transition{.kind = "crossfade", .duration_s = 0.5};
  Clip b = span("b", 1.0, 2.0);
  b.transition_out = Transition{.kind = "wipe", .duration_s = 0.4};
  const std::string path = out("chained.mp4");
  _concat_with_transitions({colour_clip("red", true), colour_clip("blue", false), colour_clip("green", true)},
                           {a, b, span("c", 2.0, 3.0)}, dir_, path, 30, 0.0);
  const auto f = all_frames(path);
  ASSERT_EQ(f.size(), 90u);
  EXPECT_LT(frame_distance(f[50], f[59]), 3) << "blue holds until the wipe";
  EXPECT_GT(frame_distance(f[59], f[89]), 60) << "the last clip is green, not blue";
  EXPECT_LT(frame_distance(f[75], f[89]), 3) << "green from the wipe's end to the track's end";
  EXPECT_NEAR(testing::probe(path).duration_s, 3.0, 0.05);
}

TEST_F(TrackJoinMedia, SilentSegmentsGiveASilentTrack) {
  const std::string path = out("silent.mp4");
  _concat_with_transitions({colour_clip("red", false), colour_clip("blue", false)},
                           {span("a", 0.0, 0.5), span("b", 0.5, 1.3)}, dir_, path, 30, std::nullopt);
  const testing::ProbeInfo p = testing::probe(path);
  EXPECT_EQ(p.frames, 39);  // 15 + 24
  EXPECT_FALSE(p.has_audio);
}

// The base pass knows which segments it wrote with sound and says so: the join then makes the same track as
// when it probes them itself, and a list of flags that does not match the segments is a caller's mistake.
TEST_F(TrackJoinMedia, SegmentsWhoseSoundIsKnownJoinAsProbedOnes) {
  Clip a = span("a", 0.0, 1.0);
  a.transition_out = Transition{.kind = "crossfade", .duration_s = 0.5};
  const std::vector<std::string> segments = {colour_clip("red", true), colour_clip("blue", false),
                                             colour_clip("green", true)};
  const std::vector<Clip> clips = {a, span("b", 1.0, 2.0), span("c", 2.5, 3.0)};
  const std::vector<bool> known = {true, false, true};
  const std::string probed = out("probed.mp4"), told = out("told.mp4");
  _concat_with_transitions(segments, clips, dir_, probed, 30, 0.0);
  _concat_with_transitions(segments, clips, dir_, told, 30, 0.0, &known);

  const testing::ProbeInfo p = testing::probe(probed), t = testing::probe(told);
  EXPECT_EQ(t.frames, 90);
  EXPECT_EQ(t.frames, p.frames);
  EXPECT_TRUE(t.has_audio);
  EXPECT_EQ(t.sample_rate, 48000);
  EXPECT_NEAR(t.duration_s, p.duration_s, 0.001);
  EXPECT_EQ(all_frames(told), all_frames(probed));

  const std::vector<bool> short_list = {true, false};
  EXPECT_THROW(_concat_with_transitions(segments, clips, dir_, out("never.mp4"), 30, 0.0, &short_list),
               std::invalid_argument);
  EXPECT_FALSE(fs::exists(out("never.mp4")));
}

TEST_F(TrackJoinMedia, UnreadableSegmentNamesItsClip) {
  const std::string junk = out("junk.mp4");
  std::ofstream(junk) << "not a video";
  const std::string path = out("never.mp4");
  try {
    _concat_with_transitions({colour_clip("red", true), junk}, {span("a", 0, 1), span("clip two", 1, 2)}, dir_, path,
                             30, 0.0);
    FAIL() << "expected a RenderError";
  } catch (const RenderError& e) {
    EXPECT_NE(std::string(e.what()).find("Clip 'clip two'"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(path)) << "ffmpeg never ran";
}

TEST_F(TrackJoinMedia, SegmentsOfDifferentSizesFailInFfmpeg) {
  const std::string other = testing::media_fixture("red_1s_320x240.mp4");
  Clip a = span("a", 0, 1);
  a.transition_out = Transition{.kind = "wipe", .duration_s = 0.5};
  try {
    _concat_with_transitions({colour_clip("blue", false), other}, {a, span("b", 1, 2)}, dir_, out("bad.mp4"), 30,
                             0.0);
    FAIL() << "expected a RenderError";
  } catch (const RenderError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Track conform/transition render failed: ", 0), 0u) << e.what();
    EXPECT_GT(std::string(e.what()).size(), 45u) << "carries ffmpeg's error text";
  }
}

// The decoded content of every video frame and every audio frame of a file, as ffmpeg's per-frame digests.
std::vector<std::string> decoded_digests(const std::string& path, const std::string& stream) {
  auto r = process::run({"ffmpeg", "-v", "error", "-i", path, "-map", "0:" + stream, "-f", "framemd5", "-"}, 60.0);
  EXPECT_EQ(r.returncode, 0) << r.err;
  std::vector<std::string> digests;
  std::size_t from = 0;
  for (std::size_t end = r.out.find('\n'); end != std::string::npos; from = end + 1, end = r.out.find('\n', from)) {
    const std::string line = r.out.substr(from, end - from);
    if (!line.empty() && line[0] != '#') digests.push_back(line.substr(line.rfind(',') + 1));
  }
  return digests;
}

// Counts the ffmpeg runs made through the process-wide runner, from any thread.
class RunCounter {
 public:
  // With a `folder`, each run also counts the stretches (.mkv) already there as it starts.
  explicit RunCounter(std::string folder = {}) : previous_(tools::get_ffmpeg_runner()), folder_(std::move(folder)) {
    tools::set_ffmpeg_runner([this](const std::vector<std::string>& cmd) {
      {
        std::lock_guard lock(mu_);
        ++runs_;
        if (!folder_.empty()) {
          std::size_t stretches = 0;
          for (const auto& entry : fs::directory_iterator(folder_)) stretches += entry.path().extension() == ".mkv";
          most_stretches_ = std::max(most_stretches_, stretches);
        }
      }
      return previous_(cmd);
    });
  }
  ~RunCounter() { tools::set_ffmpeg_runner(previous_); }
  int runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  std::size_t most_stretches() {
    std::lock_guard lock(mu_);
    return most_stretches_;
  }

 private:
  tools::FfmpegRunner previous_;
  std::string folder_;
  std::mutex mu_;
  int runs_ = 0;
  std::size_t most_stretches_ = 0;
};

// A join in stages, groups forced small so that seven short clips cross group boundaries (and, with groups
// of two, a second stage joins the stretches again), gives the one run's track: every picture and sound
// frame the same, so every clip keeps its slot and every transition its frames, across a boundary as
// inside a group. A lead, a gap, hard cuts and transitions of several kinds sit on both sides of the
// boundaries. Frame times that ffmpeg does not hold as whole microseconds matter: at 24 fps none is whole,
// and at 25 fps frame 201 lies at 8039999 µs, so the transition inside the second group (which starts at
// frame 16), on frame 201, blends by the same amounts only when the group counts its frames from the
// track's start, and starts on its own frame only when its offset is that frame's time.
TEST_F(TrackJoinMedia, AJoinInStagesGivesTheOneRunsFramesAcrossGroupBoundaries) {
  struct Case {
    int fps;
    std::size_t group, workers;
    int runs;  // stage runs and the final one
    std::vector<int> lengths;  // frames of the seven clips
    std::size_t most_stretches;  // on disk as a run starts (one run at a time), 0: not counted
  };
  // With groups of two, one run at a time: four stretches, then the second level's first run, whose two
  // inputs are gone before the second starts (three there then, not five), then the final join of two.
  const Case cases[] = {{25, 2, 1, 7, {9, 7, 185, 10, 6, 9, 8}, 4}, {24, 3, 2, 4, {9, 7, 8, 10, 6, 9, 8}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fps);
    const std::string rate = std::to_string(c.fps);
    const std::string toned = testing::numbered_frames_fixture(rate, 20, true);
    const std::string silent = testing::numbered_frames_fixture(rate, 20, false);
    const double f = 1.0 / c.fps;
    const char* kinds[] = {"crossfade", "crossfade", "crossfade", "wipe_left", "cut", "fade_to_black"};
    std::vector<Clip> clips;
    std::vector<std::string> segments;
    double start = 3 * f;  // three frames of lead
    int frames = 3 + 2;    // the lead and the gap after c5
    for (int i = 0; i < 7; ++i) {
      Clip clip{.id = "c" + std::to_string(i), .in_point_s = 0.0, .out_point_s = c.lengths[i] * f,
                .timeline_start_s = start};
      if (i < 6) clip.transition_out = Transition{.kind = kinds[i], .duration_s = 4 * f};
      start += (c.lengths[i] + (i == 5 ? 2 : 0)) * f;
      frames += c.lengths[i];
      clips.push_back(clip);
      segments.push_back(i % 3 == 1 ? silent : toned);
    }
    const std::vector<bool> has_audio = {true, false, true, true, false, true, true};
    const std::string one_run = out("one_run_" + rate + ".mp4"), staged = out("staged_" + rate + ".mp4");
    _concat_with_transitions(segments, clips, dir_, one_run, c.fps, 0.0, &has_audio);
    RunCounter counter(dir_);
    _concat_in_stages(segments, clips, has_audio, dir_, staged, c.fps, 0.0,
                      {.group_pieces = c.group, .workers = c.workers});
    EXPECT_EQ(counter.runs(), c.runs) << "the join ran in stages";
    if (c.most_stretches > 0) {
      EXPECT_EQ(counter.most_stretches(), c.most_stretches) << "each run removes the stretches it joined";
    }

    const std::vector<std::string> pictures = decoded_digests(one_run, "v");
    EXPECT_EQ(pictures.size(), static_cast<std::size_t>(frames)) << "the slots' frames";
    EXPECT_EQ(decoded_digests(staged, "v"), pictures);
    EXPECT_EQ(decoded_digests(staged, "a"), decoded_digests(one_run, "a"));
    for (const auto& entry : fs::directory_iterator(dir_)) {
      EXPECT_NE(entry.path().extension(), ".mkv") << "a stretch outlived the join: " << entry.path();
    }
  }
}


// Every frame of a video as RGB24, all frames one after another.
std::string decoded_rgb(const std::string& path) {
  auto r = process::run({"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}, 120.0);
  EXPECT_EQ(r.returncode, 0) << r.err;
  return r.out;
}

// The frames that differ by more than one level anywhere, and the largest difference.
std::pair<int, int> frames_apart(const std::string& a, const std::string& b, std::size_t frame_bytes) {
  int frames = 0, worst = 0;
  for (std::size_t at = 0; at + frame_bytes <= std::min(a.size(), b.size()); at += frame_bytes) {
    int here = 0;
    for (std::size_t i = at; i < at + frame_bytes; ++i) {
      here = std::max(here, std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) -
                                     static_cast<int>(static_cast<unsigned char>(b[i]))));
    }
    frames += here > 1 ? 1 : 0;
    worst = std::max(worst, here);
  }
  return {frames, worst};
}

// A hundred clips of colourful moving detail in groups of the usual 40, with transitions inside the groups
// and across both stage boundaries: the stretches keep the pictures as the final run takes them, so chroma
// is converted once, as in one run, and every frame decodes the same within one level.
TEST_F(TrackJoinMedia, AStagedJoinOfColourfulClipsDecodesToTheOneRunsFrames) {
  const std::string colourful = testing::custom_media_fixture(
      "testsrc2_1s_160x90_25.mp4", {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=1", "-c:v",
                                    "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  const double f = 1.0 / 25;
  std::vector<Clip> clips;
  for (int i = 0; i < 100; ++i) {
    Clip clip{.id = "c" + std::to_string(i), .in_point_s = (i % 5) * f, .out_point_s = (i % 5 + 6) * f,
              .timeline_start_s = 6 * i * f};
    // Groups of 34, 33 and 33 pieces: stage boundaries after clips 33 and 66.
    if (i % 4 == 1 || i == 33 || i == 66) clip.transition_out = Transition{.kind = i % 8 == 1 ? "wipe_left" : "crossfade", .duration_s = 2 * f};
    clips.push_back(clip);
  }
  const std::vector<std::string> segments(100, colourful);
  const std::vector<bool> has_audio(100, false);
  const std::string one_run = out("one_run.mp4"), staged = out("staged.mp4");
  _concat_single_pass_with_transitions(segments, clips, one_run, 25, 0.0, &has_audio);
  _concat_in_stages(segments, clips, has_audio, dir_, staged, 25, 0.0, {.group_pieces = kJoinGroupPieces, .workers = 2});

  const std::string a = decoded_rgb(one_run), b = decoded_rgb(staged);
  const std::size_t frame_bytes = 160 * 90 * 3;
  EXPECT_EQ(a.size(), 600 * frame_bytes);
  EXPECT_EQ(b.size(), a.size());
  const auto [frames, worst] = frames_apart(a, b, frame_bytes);
  EXPECT_EQ(frames, 0) << "largest difference " << worst;
}

// slide_up defines every pixel of every frame: the same join run three times gives the same frames.
TEST_F(TrackJoinMedia, SlideUpGivesTheSameFramesEveryRun) {
  const std::string moving = testing::custom_media_fixture(
      "testsrc2_2s_512x288_25.mp4", {"-f", "lavfi", "-i", "testsrc2=size=512x288:rate=25:duration=2", "-c:v",
                                     "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  const std::string plain = testing::custom_media_fixture(
      "blue_2s_512x288_25.mp4", {"-f", "lavfi", "-i", "color=c=blue:size=512x288:rate=25:duration=2", "-c:v",
                                 "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  Clip first{.id = "a", .in_point_s = 0.0, .out_point_s = 2.0, .timeline_start_s = 0.0};
  first.transition_out = Transition{.kind = "slide_up", .duration_s = 1.2};
  const Clip second{.id = "b", .in_point_s = 0.0, .out_point_s = 2.0, .timeline_start_s = 2.0};
  const std::vector<bool> has_audio = {false, false};
  std::vector<std::vector<std::string>> runs;
  for (int run = 0; run < 3; ++run) {
    const std::string path = out("slide_up_" + std::to_string(run) + ".mp4");
    _concat_single_pass_with_transitions({moving, plain}, {first, second}, path, 25, 0.0, &has_audio);
    runs.push_back(decoded_digests(path, "v"));
  }
  EXPECT_EQ(runs[0].size(), 100u);
  EXPECT_EQ(runs[1], runs[0]);
  EXPECT_EQ(runs[2], runs[0]);
}

}  // namespace
}  // namespace kovtan::timeline_render
