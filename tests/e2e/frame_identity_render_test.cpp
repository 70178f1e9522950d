// Which source frame each delivered frame shows, in real renders: the source's frames carry their own
// numbers, and the delivered file is read back frame by frame. One-frame clips must each keep their one
// frame at any render rate, and a video layer must show the same source frame on every output frame
// whichever compositor draws it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "media_tools/frame_pick.h"
#include "support/audio_measure.h"
#include "support/media_fixtures.h"
#include "support/numbered_frames.h"
#include "support/render_job_harness.h"

namespace kovtan::testing {
namespace {

namespace fs = std::filesystem;

// One AAC frame at 48 kHz: how far sound and picture may end apart.
constexpr double kAacFrameS = 1024.0 / 48000.0;

Json timeline(int fps, Json tracks) {
  return {{"_id", "tl_frames"}, {"width", 320}, {"height", 180}, {"fps", fps}, {"tracks", std::move(tracks)}};
}

class FrameIdentityRender : public RenderJobHarness {
 protected:
  // Renders and returns the number each delivered frame shows; `also_check` sees the output first.
  std::vector<int> render_numbers(const Json& tl, const std::map<std::string, std::string>& sources,
                                  const std::function<void(const std::string&)>& also_check = {}) {
    const EngineRun out = run(request(payload_with_sources(tl, sources)));
    EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
    if (!fs::exists(output_)) return {};
    std::vector<int> numbers = shown_frame_numbers(output_.string());
    EXPECT_EQ(static_cast<int>(numbers.size()), probe(output_.string()).frames);
    if (also_check) also_check(output_.string());
    fs::remove(output_);
    return numbers;
  }
};

TEST_F(FrameIdentityRender, TenOneFrameClipsDeliverTenFramesInOrderAndTheirSoundAtEveryRate) {
  const std::string numbered = numbered_frames_fixture("30", 30, true);
  for (int fps : {10, 30}) {
    SCOPED_TRACE(std::to_string(fps) + " fps");
    // Clip k holds source frame k alone and sits in frame slot k of the timeline.
    Json clips = Json::array();
    for (int k = 0; k < 10; ++k) {
      clips.push_back(clip("k" + std::to_string(k), "numbered", k / 30.0, (k + 1) / 30.0,
                           static_cast<double>(k) / fps));
    }
    const Json tracks = Json::array({{{"id", "t1"}, {"kind", "video"}, {"index", 0}, {"clips", clips}}});
    std::vector<int> expected(10);
    std::iota(expected.begin(), expected.end(), 0);
    // Each clip's sound fills its slot, so the sound lasts as long as the ten frames.
    EXPECT_EQ(render_numbers(timeline(fps, tracks), {{"numbered", numbered}},
                             [&](const std::string& out) {
                               EXPECT_NEAR(decoded_samples(out).size() / static_cast<double>(kMeasureRate),
                                           10.0 / fps, kAacFrameS);
                             }),
              expected);
  }
}

TEST_F(FrameIdentityRender, TransitionsMoveNoClipAndTheSoundEndsWithThePictureAtEveryRate) {
  // Fifteen clips of 1 to 6 frames laid end to end; crossfades of 1, 2 and 3 frames and a 2-frame wipe
  // lead into four of them. Clip k shows the source frames of its own slot, so every delivered frame
  // outside a transition must show its own number.
  const std::vector<int> lengths = {3, 1, 4, 2, 5, 6, 1, 3, 2, 4, 6, 2, 3, 5, 4};
  struct Blend {
    int later;  // the clip the transition leads into
    const char* kind;
    int frames;
  };
  const std::vector<Blend> blends = {{2, "crossfade", 1}, {5, "crossfade", 2}, {9, "crossfade", 3}, {12, "wipe", 2}};
  const int total = std::accumulate(lengths.begin(), lengths.end(), 0);
  for (int fps : {24, 25, 30, 60}) {
    SCOPED_TRACE(std::to_string(fps) + " fps");
    Json clips = Json::array();
    std::vector<char> blended(total, 0);
    for (int k = 0, at = 0; k < static_cast<int>(lengths.size()); at += lengths[k], ++k) {
      Json extra = Json::object();
      for (const Blend& b : blends) {
        if (b.later == k + 1) extra["transition_out"] = {{"kind", b.kind}, {"duration_s", b.frames / static_cast<double>(fps)}};
        if (b.later == k) std::fill_n(blended.begin() + at, b.frames, 1);
      }
      clips.push_back(clip("k" + std::to_string(k), "numbered", at / static_cast<double>(fps),
                           (at + lengths[k]) / static_cast<double>(fps), at / static_cast<double>(fps), extra));
    }
    const Json tracks = Json::array({{{"id", "t1"}, {"kind", "video"}, {"index", 0}, {"clips", clips}}});
    const std::vector<int> numbers = render_numbers(
        timeline(fps, tracks), {{"numbered", numbered_frames_fixture(std::to_string(fps), total, true)}},
        [&](const std::string& out) {
          const double picture_s = total / static_cast<double>(fps);
          const double sound_s = decoded_samples(out).size() / static_cast<double>(kMeasureRate);
          EXPECT_NEAR(sound_s, picture_s, kAacFrameS);
        });
    // A blended frame shows no single number; it stands for itself in the comparison.
    std::vector<int> expected(total), shown = numbers;
    std::iota(expected.begin(), expected.end(), 0);
    for (int f = 0; f < total && f < static_cast<int>(shown.size()); ++f) {
      if (blended[f]) shown[f] = f;
    }
    EXPECT_EQ(frame_runs(shown), frame_runs(expected));
  }
}

TEST_F(FrameIdentityRender, EachFrameShowsTheSourceFrameTheOneRulePicksFromTheInPointOn) {
  // Three clips of 6 frames from a silent numbered source, each in point on a source frame or part of a frame
  // after one, every output frame's time plus the reach at least 1.5 ms from a source frame's start (a tie),
  // so that the time base a container rounds a start to cannot tip the expectation. Output frame j of a clip shows
  // the last source frame that starts at or before in point + j / rate + h, h being half the shorter of a
  // source frame and an output frame: the frame on screen at the in point first, and no picture more than
  // half an output frame from its time.
  const struct {
    std::string source_rate;
    double source_fps;
    int fps;
    double phases[3];  // of each in point, in source frames after frame 10, 35 and 60
  } cases[] = {{"25", 25.0, 24, {0.0, 0.15, 0.8}}, {"60", 60.0, 24, {0.25, 0.4, 0.6}}, {"25", 25.0, 30, {0.0, 0.35, 0.65}}};
  constexpr int kLength = 6;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source_rate + " fps source on a " + std::to_string(c.fps) + " fps timeline");
    Json clips = Json::array();
    std::vector<int> expected;
    for (int k = 0; k < 3; ++k) {
      const int frame = 10 + 25 * k;
      const double in_s = (frame + c.phases[k]) / c.source_fps;
      clips.push_back(clip("k" + std::to_string(k), "numbered", in_s, in_s + static_cast<double>(kLength) / c.fps,
                           static_cast<double>(kLength * k) / c.fps));
      for (int j = 0; j < kLength; ++j) {
        expected.push_back(static_cast<int>(frame_pick::pick_for_output_frame(j, in_s, c.source_fps, c.fps)));
      }
    }
    const Json tracks = Json::array({{{"id", "t1"}, {"kind", "video"}, {"index", 0}, {"clips", clips}}});
    const std::vector<int> shown =
        render_numbers(timeline(c.fps, tracks), {{"numbered", numbered_frames_fixture(c.source_rate, 100)}});
    EXPECT_EQ(frame_runs(shown), frame_runs(expected));
  }
}

TEST_F(FrameIdentityRender, AClipPastItsSourcesEndHoldsItsLastFrameForItsWholeSlot) {
  // A 4 s source of 100 frames; the first clip asks for 3 s to 6 s of it, the second follows at 3 s.
  const Json clips = Json::array({clip("past", "numbered", 3.0, 6.0, 0.0), clip("next", "numbered", 0.0, 1.0, 3.0)});
  const Json tracks = Json::array({{{"id", "t1"}, {"kind", "video"}, {"index", 0}, {"clips", clips}}});
  std::vector<int> expected;
  for (int f = 75; f < 100; ++f) expected.push_back(f);  // the source's last second
  expected.insert(expected.end(), 50, 99);                 // its last frame, held to the end of the slot
  for (int f = 0; f < 25; ++f) expected.push_back(f);      // the next clip, on time
  const std::vector<int> shown =
      render_numbers(timeline(25, tracks), {{"numbered", numbered_frames_fixture("25", 100, true)}},
                     [](const std::string& out) {
                       EXPECT_NEAR(decoded_samples(out).size() / static_cast<double>(kMeasureRate), 4.0, kAacFrameS);
                     });
  EXPECT_EQ(frame_runs(shown), frame_runs(expected));
}

TEST_F(FrameIdentityRender, AMaskedLayerShowsTheSameSourceFramesAsTheFilterGraph) {
  // A grey base of 2.5 s whose luma (126) lies between two digits, and the numbered picture from 0.5 s to
  // its end at 2.5 s, once plain (the filter graph draws it) and once in a circle (drawn frame by frame).
  const std::string grey = custom_media_fixture(
      "grey_2.5s_320x180_30.mp4", {"-f", "lavfi", "-i", "color=c=0x808080:size=320x180:rate=30:duration=2.5",
                                   "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-an"});
  const std::map<std::string, std::string> sources = {{"grey", grey}, {"numbered", numbered_frames_fixture(2)}};
  auto layered = [](Json mask) {
    Json layer = clip("pip", "numbered", 0.0, 2.0, 0.5);
    if (!mask.is_null()) layer["mask"] = std::move(mask);
    return timeline(30, Json::array({{{"id", "base"}, {"kind", "video"}, {"index", 0},
                                      {"clips", Json::array({clip("g", "grey", 0.0, 2.5, 0.0)})}},
                                     {{"id", "pip"}, {"kind", "overlay"}, {"index", 1}, {"clips", Json::array({layer})}}}));
  };
  const std::vector<int> plain = render_numbers(layered(nullptr), sources);
  const std::vector<int> circled = render_numbers(layered({{"shape", "circle"}}), sources);
  ASSERT_EQ(plain.size(), 75u);
  ASSERT_EQ(circled.size(), 75u);
  for (int f = 0; f < 75; ++f) {
    // Output frame f shows source frame f - 15 from the layer's start on, the bare base before it.
    const int expected = f < 15 ? -1 : f - 15;
    EXPECT_EQ(plain[f], expected) << "output frame " << f << " on the filter graph";
    EXPECT_EQ(circled[f], expected) << "output frame " << f << " drawn frame by frame";
  }
}

TEST_F(FrameIdentityRender, AVideoLayerAtAnotherRateShowsTheFrameTheOneRulePicksWithinTheTimelinesFrames) {
  // A 3 s, 30 fps numbered base with its tone, and over its second half a half-size picture-in-picture of a
  // numbered source at another rate, 1.5 s of it from an in point 0.4 of a frame after source frame 3 (frame
  // 3 is on screen there). One layer starts between two output frames and runs past the base's end. At
  // output frame k the layer's time is the in point plus k / 30 - start: the frame shown must be the one the
  // frame rule picks there (the nearest for a faster source; for a slower one never more than half an output
  // frame before the source shows it), on the filter graph and frame by frame (a rounded-corner mask sends
  // the layer there), and the export keeps the base's 90 frames and its sound to their end.
  const struct {
    std::string rate;  // as ffmpeg reads it
    double fps;
    double start_s;
  } layers[] = {{"24000/1001", 24000.0 / 1001, 1.5},
                {"30000/1001", 30000.0 / 1001, 1.5},
                {"50", 50.0, 1.52},
                {"60000/1001", 60000.0 / 1001, 1.5}};
  constexpr int kFrames = 90, kFirstClipFrame = 3;
  constexpr double kInPhase = 3.4;
  for (const auto& l : layers) {
    for (const bool frame_by_frame : {false, true}) {
      SCOPED_TRACE(l.rate + " fps layer from " + std::to_string(l.start_s) + " s " +
                   (frame_by_frame ? "drawn frame by frame" : "in the filter graph"));
      const double in_s = kInPhase / l.fps;
      Json layer = clip("pip", "layer", in_s, in_s + 1.5, l.start_s, {{"keyframes", {{{"t", 0}, {"scale", 0.5}}}}});
      if (frame_by_frame) layer["mask"] = {{"shape", "rounded_rect"}};
      const Json tracks = Json::array(
          {{{"id", "base"}, {"kind", "video"}, {"index", 0},
            {"clips", Json::array({clip("b", "base", 0.0, 3.0, 0.0)})}},
           {{"id", "pip"}, {"kind", "overlay"}, {"index", 1}, {"clips", Json::array({layer})}}});
      const std::vector<int> shown = render_numbers(
          timeline(30, tracks),
          {{"base", numbered_frames_fixture("30", kFrames, true)}, {"layer", numbered_frames_fixture(l.rate, 100)}},
          [](const std::string& out) {
            EXPECT_NEAR(decoded_samples(out).size() / static_cast<double>(kMeasureRate), 3.0, kAacFrameS);
          });
      EXPECT_EQ(shown.size(), static_cast<std::size_t>(kFrames)) << frame_runs(shown);
      std::vector<int> expected;
      double worst = 0.0;  // in source frames, past the clip's first frame
      int worst_at = -1;
      for (int k = 0; k < kFrames; ++k) {
        if (k / 30.0 < l.start_s) {
          expected.push_back(k);
          continue;
        }
        const double layer_time = kInPhase + (k / 30.0 - l.start_s) * l.fps;
        const double reach_frames = frame_pick::reach_s(1.0 / l.fps, 30.0) * l.fps;
        expected.push_back(std::max(
            kFirstClipFrame, static_cast<int>(std::floor(layer_time + reach_frames - frame_pick::kTieSeconds * l.fps))));
        if (k < static_cast<int>(shown.size()) && shown[k] > kFirstClipFrame && std::abs(shown[k] - layer_time) > worst) {
          worst = std::abs(shown[k] - layer_time);
          worst_at = k;
        }
      }
      EXPECT_EQ(frame_runs(shown), frame_runs(expected))
          << "farthest from the layer's time: " << worst << " source frames, at output frame " << worst_at;
    }
  }
}

// A speed curve of two points, the speed linear in source time between them and held after the second, as
// the render plays it: where in the source an output time falls, and how fast the source runs there.
struct TwoPointCurve {
  double v0, t1_s, v1;

  double slope() const { return (v1 - v0) / t1_s; }
  // Output seconds the curve spends on the first `t_s` source seconds: the integral of 1 / speed.
  double output_s(double t_s) const {
    if (v0 == v1) return t_s / v0;
    if (t_s <= t1_s) return std::log((v0 + slope() * t_s) / v0) / slope();
    return output_s(t1_s) + (t_s - t1_s) / v1;
  }
  double source_s(double output_time_s) const {
    if (v0 == v1) return v0 * output_time_s;
    const double bend_s = output_s(t1_s);
    if (output_time_s <= bend_s) return v0 * std::expm1(slope() * output_time_s) / slope();
    return t1_s + v1 * (output_time_s - bend_s);
  }
  double speed_at(double t_s) const { return t_s <= t1_s ? v0 + (v1 - v0) * t_s / t1_s : v1; }
  Json points() const { return Json::array({{{"t_s", 0.0}, {"speed", v0}}, {{"t_s", t1_s}, {"speed", v1}}}); }
};

TEST_F(FrameIdentityRender, ASpeedCurveShowsTheFramesTheOneRulePicksAtItsLocalSpeed) {
  // A 30 fps numbered source on a 30 fps timeline. Output frame k of a curve clip lies at source time
  // s = in point + source_s(k / 30) and shows the last source frame that starts at or before s + h, where h
  // is half the shorter of a source frame and the source time of an output frame at the speed there: the
  // nearest frame while the curve runs faster than the source, never one shown early while it runs slower.
  // A curve that holds one speed must show exactly what a plain clip of that speed shows. Every case keeps
  // s + h at least 2 ms from a frame's start, so no container's rounding of a time can tip the expectation.
  constexpr double kRate = 30.0;
  const struct {
    const char* name;
    double in_s, out_s;
    TwoPointCurve curve;
    double plain_speed;  // the same clip without its curve at this speed, or 0 for a true ramp
  } cases[] = {
      {"2x held as a curve", 0.0, 3.0, {2.0, 1.0, 2.0}, 2.0},
      {"3x held as a curve", 0.5, 3.2, {3.0, 1.0, 3.0}, 3.0},
      {"speeding up from 1x to 3x", 0.0, 3.0, {1.0, 1.5, 3.0}, 0.0},
      {"slowing from 2.5x to 0.5x from between two frames", 0.21, 1.71, {2.5, 0.9, 0.5}, 0.0},
  };
  const std::string numbered = numbered_frames_fixture("30", 100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int frames = static_cast<int>(std::lround(c.curve.output_s(c.out_s - c.in_s) * kRate));
    std::vector<int> expected;
    for (int k = 0; k < frames; ++k) {
      const double offset_s = c.curve.source_s(k / kRate);
      const double at_s = c.in_s + offset_s;
      const double reach = frame_pick::reach_s(1.0 / kRate, kRate, c.curve.speed_at(offset_s));
      const double frame_time = (at_s + reach) * kRate;
      ASSERT_GT(std::abs(frame_time - std::round(frame_time)), 0.002 * kRate) << "output frame " << k << " is near a tie";
      expected.push_back(static_cast<int>(frame_pick::pick_frame_at_rate(kRate, at_s, reach)));
    }
    auto one_clip = [&](Json extra) {
      const Json clips = Json::array({clip("ramp", "numbered", c.in_s, c.out_s, 0.0, std::move(extra))});
      return timeline(static_cast<int>(kRate), Json::array({{{"id", "t1"}, {"kind", "video"}, {"index", 0}, {"clips", clips}}}));
    };
    EXPECT_EQ(frame_runs(render_numbers(one_clip({{"speed_curve", c.curve.points()}}), {{"numbered", numbered}})),
              frame_runs(expected));
    if (c.plain_speed > 0) {
      EXPECT_EQ(frame_runs(render_numbers(one_clip({{"speed", c.plain_speed}}), {{"numbered", numbered}})),
                frame_runs(expected));
    }
  }
}

}  // namespace
}  // namespace kovtan::testing
