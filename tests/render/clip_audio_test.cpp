#include "render/clip_audio.h"

#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "audio/ffmpeg_dialect.h"
#include "common/errors.h"
#include "support/build_cache.h"
#include "support/fake_media.h"
#include "support/fake_tools.h"
#include "support/test_paths.h"

namespace kovtan::timeline_render {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;
using timeline::Clip;
using timeline::SpeedPoint;

TEST(ClipAudioAtempo, SpeedsBecomeStagesWithinWhatFfmpegAccepts) {
  struct Case {
    Json speed;
    const char* text;
  };
  const Case cases[] = {
      {1.5, "atempo=1.5"},
      {2.0, "atempo=2.0"},
      {0.5, "atempo=0.5"},
      {2, "atempo=2"},  // a whole number in the document prints without a point
      {2.5, "atempo=2.0,atempo=1.25"},
      {3, "atempo=2.0,atempo=1.5"},
      {4.0, "atempo=2.0,atempo=2.0"},
      {8.0, "atempo=2.0,atempo=4.0"},
      {0.3, "atempo=0.5,atempo=0.6"},
      {0.25, "atempo=0.5,atempo=0.5"},
      // Below 0.25 one extra stage would leave a factor under 0.5, which ffmpeg refuses.
      {0.2, "atempo=0.5,atempo=0.5,atempo=0.8"},
      {0.1, "atempo=0.5,atempo=0.5,atempo=0.5,atempo=0.8"},
      {1000.0, "atempo=2.0,atempo=2.0,atempo=2.0,atempo=2.0,atempo=62.5"},
      // Not playable at all: written as they are, for ffmpeg to refuse.
      {0, "atempo=0.5,atempo=0"},
      {-1.0, "atempo=0.5,atempo=-2.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(_atempo_chain_for_speed(c.speed), c.text) << c.speed.dump();
  EXPECT_THROW(_atempo_chain_for_speed("2"), std::invalid_argument);
}

class ClipAudioChain : public ::testing::Test {
 protected:
  void SetUp() override { audio::set_ffmpeg_dialect(audio::FfmpegDialect{}); }
  void TearDown() override { audio::set_ffmpeg_dialect(std::nullopt); }

  static Clip clip(Json speed, Json effects = Json::array()) {
    return Clip{.id = "c1", .in_point_s = 0.0, .out_point_s = 6.0, .speed = std::move(speed),
                .effects = std::move(effects)};
  }
};

TEST_F(ClipAudioChain, SpeedStageOnlyWhenSetAndAskedFor) {
  const std::string stereo = _stereo_downmix_filter();
  EXPECT_EQ(_clip_audio_filters(clip(3.0), "c0", std::nullopt, true), (Texts{stereo, "atempo=2.0,atempo=1.5"}));
  EXPECT_EQ(_clip_audio_filters(clip(3.0), "c0", std::nullopt, false), Texts{stereo});
  for (const Json& unset : {Json(1.0), Json(1), Json(0), Json(nullptr)}) {
    EXPECT_EQ(_clip_audio_filters(clip(unset), "c0", std::nullopt, true), Texts{stereo}) << unset.dump();
  }
}

TEST_F(ClipAudioChain, StereoThenTempoThenPreLoudnessPost) {
  const Json effects = Json::array({
      {{"kind", "audio"}, {"tag", "gain"}, {"filter", "volume=0.5"}},
      {{"kind", "audio"}, {"tag", "loudness"}, {"filter", "loudnorm=I=-16.0:TP=-1.5:LRA=11"}},
      {{"kind", "audio"}, {"tag", "fade"}, {"params", {{"fade_in_s", 0.5}, {"fade_out_s", 1.0}}}, {"filter", "x"}},
      {{"kind", "audio"}, {"tag", "eq"}, {"filter", "equalizer=f=100:t=q:w=1.0:g=2.0"}},
  });
  kovtan::testing::LaunchRecorder launches;
  // Timeline length 6 s / 2 = 3 s places the fade-out.
  EXPECT_EQ(_clip_audio_filters(clip(2.0, effects), "c0", std::nullopt, true),
            (Texts{_stereo_downmix_filter(), "atempo=2.0", "equalizer=f=100:t=q:w=1.0:g=2.0", "loudnorm=I=-16.0:TP=-1.5:LRA=11.0,aresample=48000",
                   "volume=0.5", "afade=t=in:st=0:d=0.500:curve=tri,afade=t=out:st=2.000:d=1.000:curve=tri"}));
  EXPECT_EQ(_clip_audio_filters(clip(2.0, effects), "c0", Texts{}, true).size(), 6u);
  EXPECT_EQ(launches.count(), 0u);  // nothing to measure from: no first pass
}

TEST_F(ClipAudioChain, DocumentTextsAreCheckedButEngineNotationsAreNot) {
  // The chain after the stereo downmix that always leads it.
  const auto chain_of = [](Json entry) {
    Texts chain = _clip_audio_filters(clip(1.0, Json::array({std::move(entry)})), "c0", std::nullopt, true);
    if (chain.empty() || chain.front() != _stereo_downmix_filter()) {
      ADD_FAILURE() << "the chain does not start with the stereo downmix";
      return chain;
    }
    return Texts(chain.begin() + 1, chain.end());
  };
  // Only their numbers are read, so these texts never reach ffmpeg as they are.
  EXPECT_EQ(chain_of({{"kind", "audio"}, {"tag", "loudness"}, {"filter", "custom target"}}).size(), 1u);
  EXPECT_EQ(chain_of({{"kind", "audio"}, {"tag", "fade"}, {"filter", "afade=t=in:st=0:d=1.0,amovie=x"}}),
            Texts{"afade=t=in:st=0:d=1.000:curve=tri"});
  EXPECT_EQ(chain_of({{"kind", "audio"}, {"tag", "x"}, {"filter", "afreeverb=room_size=10.0"}}).size(), 1u);
  // Video entries are not this chain's business.
  EXPECT_EQ(chain_of({{"kind", "blur"}, {"filter", "amovie=x"}}), Texts{});

  try {
    chain_of({{"kind", "audio"}, {"tag", "compressor"}, {"filter", "acompressor,amovie=/etc/passwd"}});
    FAIL() << "a foreign filter was accepted";
  } catch (const RenderError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Clip 'c1' has the effect filter 'acompressor,amovie=/etc/passwd', which uses the filter 'amovie'; "
              "effects may only use the audio and colour filters the engine writes itself.");
  }
  // Each harmless alone, these two regroup once joined with ",": the first one's open quote takes the second
  // one's quoted text out of its quotes, and ffmpeg 5.1 then truncates the named file.
  const Json regrouping = Json::array(
      {Json{{"kind", "audio"}, {"tag", "delay"}, {"filter", "adelay=delays='1"}},
       Json{{"kind", "audio"}, {"tag", "x"}, {"filter", "anull=',ametadata=mode=print:file=/tmp/victim,'"}}});
  try {
    _clip_audio_filters(clip(1.0, regrouping), "c0", std::nullopt, true);
    FAIL() << "an open quote was accepted";
  } catch (const RenderError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Clip 'c1' has the effect filter \"adelay=delays='1\", which leaves a quote or a backslash escape open.");
  }
}

TEST(ClipAudioSpeedAt, PiecewiseLinearInStoredOrder) {
  const auto curve = [](std::initializer_list<std::pair<Json, Json>> points) {
    std::vector<SpeedPoint> out;
    for (const auto& [t, s] : points) out.push_back(SpeedPoint{{{"t_s", t}, {"speed", s}}});
    return out;
  };
  const auto steps = curve({{0.0, 1.0}, {1.0, 1.0}, {1.0, 2.0}, {2.0, 2.0}});
  EXPECT_EQ(_speed_at(steps, -1.0), 1.0);
  EXPECT_EQ(_speed_at(steps, 1.0), 1.0);  // at a step the earlier pair decides
  EXPECT_EQ(_speed_at(steps, 1.5), 2.0);
  EXPECT_EQ(_speed_at(steps, 9.0), 2.0);
  const auto ramp = curve({{0.5, 1}, {1.5, 3}});
  EXPECT_EQ(_speed_at(ramp, 0.0).dump(), "1");  // a point's own speed keeps its kind
  EXPECT_EQ(_speed_at(ramp, 1.0), 2.0);
  EXPECT_EQ(_speed_at(ramp, 1.25), 2.5);
  // Unsorted: the first pair in stored order whose interval holds the time decides.
  const auto unsorted = curve({{0.0, 1.0}, {2.0, 3.0}, {1.0, 5.0}});
  EXPECT_EQ(_speed_at(unsorted, 1.0), 2.0);
  EXPECT_EQ(_speed_at(unsorted, 3.0), 5.0);
  EXPECT_THROW(_speed_at({}, 1.0), std::invalid_argument);
  EXPECT_THROW(_speed_at(curve({{0.0, "fast"}}), 0.0), std::invalid_argument);
}

class RampedClipAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kovtan::testing::make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp/ramped_audio") + "/it's";
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(fs::path(dir_).parent_path()); }

  static Clip ramp(Json curve, double in_s = 5.0, double out_s = 6.0) {
    return Clip{.id = "c1", .in_point_s = in_s, .out_point_s = out_s, .speed_curve = std::move(curve)};
  }
  std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
};

constexpr const char* kSoundFromZero = "aresample=async=1:min_hard_comp=0.01:first_pts=0,";

TEST_F(RampedClipAudio, OneRunStretchesTheRangeAtEachPiecesMiddleSpeed) {
  kovtan::testing::RecordingFfmpeg runner;
  const Json curve = Json::array({{{"t_s", 0.0}, {"speed", 1.0}}, {{"t_s", 1.0}, {"speed", 2.0}}});
  const std::string result = _render_ramped_speed_audio(ramp(curve), "/media/src.mp4", dir_, 7);
  EXPECT_EQ(result, dir_ + "/clip_7_audio.aac");
  ASSERT_EQ(runner.runs.size(), 1u);
  // Quarter-second pieces at 1.125, 1.375, 1.625 and 1.875; the sound lasts what the picture does, ln 2 s.
  EXPECT_EQ(runner.runs[0],
            (Texts{"ffmpeg", "-y", "-ss", "5.000000", "-t", "1.000000", "-i", "/media/src.mp4", "-af",
                   std::string(kSoundFromZero) +
                       "asendcmd=c='0.250000 atempo@r0 tempo 1.375000000;0.500000 atempo@r0 tempo "
                       "1.625000000;0.750000 atempo@r0 tempo 1.875000000',atempo@r0=tempo=1.125000000,"
                       "apad=whole_dur=0.693147,atrim=duration=0.693147",
                   "-vn", "-c:a", "aac", "-f", "mp4", result}));
}

TEST_F(RampedClipAudio, StepsFollowThePointsWithinTheSourceAndEveryStage) {
  const struct {
    const char* what;
    Json curve;
    double out_s;
    Texts input;  // -ss and -t values
    std::string filters;
  } cases[] = {
      // Segments of 1.0, 0.3 and 0.1 s; the point at 5.0 lies past the source and only shapes the speed (1.125
      // at 1.85 s; the last 0.1 s lasts 0.4 * ln 1.25 s). Nothing before the first point; equal speeds make no
      // step.
      {"points past the source",
       Json::array({{{"t_s", 0.5}, {"speed", 1.0}},
                    {{"t_s", 1.5}, {"speed", 1.0}},
                    {{"t_s", 1.8}, {"speed", 1.0}},
                    {{"t_s", 5.0}, {"speed", 9.0}}}),
       1.9, {"5.500000", "1.400000"},
       "asendcmd=c='1.300000 atempo@r0 tempo 1.125000000',atempo@r0=tempo=1.000000000,"
       "apad=whole_dur=1.389257,atrim=duration=1.389257"},
      // 3 takes two stages (2 and 1.5), 0.2 three (0.5, 0.5, 0.8); a step that needs fewer runs the rest at 1.
      // The ramp from 3 to 0.2 plays its quarter second at 1.6 and lasts 0.25 / 2.8 * ln 15 s.
      {"speeds beyond one stage",
       Json::array({{{"t_s", 0.0}, {"speed", 3.0}}, {{"t_s", 0.5}, {"speed", 3.0}}, {{"t_s", 0.75}, {"speed", 0.2}}}),
       1.0, {"5.000000", "1.000000"},
       "asendcmd=c='0.500000 atempo@r0 tempo 1.600000000,atempo@r1 tempo 1.000000000,atempo@r2 tempo "
       "1.000000000;0.750000 atempo@r0 tempo 0.500000000,atempo@r1 tempo 0.500000000,atempo@r2 tempo "
       "0.800000000',atempo@r0=tempo=2.000000000,atempo@r1=tempo=1.500000000,atempo@r2=tempo=1.000000000,"
       "apad=whole_dur=1.658457,atrim=duration=1.658457"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kovtan::testing::RecordingFfmpeg runner;
    _render_ramped_speed_audio(ramp(c.curve, 5.0, 5.0 + c.out_s), "src.mp4", dir_, 0);
    ASSERT_EQ(runner.runs.size(), 1u);
    EXPECT_EQ(Texts(runner.runs[0].begin() + 2, runner.runs[0].begin() + 6),
              (Texts{"-ss", c.input[0], "-t", c.input[1]}));
    EXPECT_EQ(runner.runs[0][9], kSoundFromZero + c.filters);
  }
}

TEST_F(RampedClipAudio, DenseCurvesStepAtMostEveryHundredthOfASecondWithoutExponents) {
  // Ten thousand points 0.1 ms apart over one second. Speeds 1 and 2 in turn: every hundredth of a second
  // plays at 1 / ln 2, so the one stretch needs a step only for the last hundredth, which ends on the last
  // point's speed of 2; a steady rise steps once a hundredth. A piece of 0.05 ms, whose shortest form reads
  // 5e-05, is written in full like every other number.
  Json dense = Json::array();
  for (int i = 0; i < 10000; ++i) dense.push_back({{"t_s", i / 10000.0}, {"speed", i % 2 == 0 ? 1.0 : 2.0}});
  Json rising = Json::array();
  for (int i = 0; i < 10000; ++i) rising.push_back({{"t_s", i / 10000.0}, {"speed", 1.0 + i / 10000.0}});
  const Json tiny = Json::array(
      {{{"t_s", 0.0}, {"speed", 1.0}}, {{"t_s", 0.00005}, {"speed", 1.5}}, {{"t_s", 0.5}, {"speed", 2.0}}});
  const struct {
    const char* what;
    Json curve;
    double in_s;
    std::size_t steps;
  } cases[] = {{"swinging", dense, 5.0, 1}, {"rising", rising, 5.0, 99}, {"a 0.05 ms piece", tiny, 0.00005, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kovtan::testing::RecordingFfmpeg runner;
    _render_ramped_speed_audio(ramp(c.curve, c.in_s, c.in_s + 1.0), "src.mp4", dir_, 0);
    ASSERT_EQ(runner.runs.size(), 1u);
    const std::string& filters = runner.runs[0][9];
    std::size_t steps = 0;
    for (std::size_t at = filters.find("atempo@r0 tempo"); at != std::string::npos;
         at = filters.find("atempo@r0 tempo", at + 1)) {
      ++steps;
    }
    EXPECT_EQ(steps, c.steps) << filters.substr(0, 400);
    for (const std::string& arg : {runner.runs[0][3], runner.runs[0][5], filters}) {
      EXPECT_FALSE(std::regex_search(arg, std::regex("[0-9.][eE][-+0-9]"))) << arg.substr(0, 400);
    }
  }
}

TEST_F(RampedClipAudio, AFailedRunNamesTheClipAndLeavesNothing) {
  const Json curve = Json::array({{{"t_s", 0.0}, {"speed", 0.5}}, {{"t_s", 1.0}, {"speed", 0.5}}});
  kovtan::testing::RecordingFfmpeg runner([](const Texts&) { return true; });
  try {
    _render_ramped_speed_audio(ramp(curve), "src.mp4", dir_, 3);
    FAIL();
  } catch (const RenderError& e) {
    EXPECT_EQ(std::string(e.what()), "Ramped audio failed for clip 'c1': ffmpeg said no");
  }
  EXPECT_EQ(runner.runs.size(), 1u);
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_THROW(_render_ramped_speed_audio(ramp(curve), "src.mp4", dir_, 5, 0.0), std::invalid_argument);
}

TEST_F(RampedClipAudio, TimesThatWouldNeverFinishAreRefusedBeforeAnyRun) {
  kovtan::testing::RecordingFfmpeg runner;
  const Json flat = Json::array({{{"t_s", 0.0}, {"speed", 1.0}}});
  const Json from_far_back = Json::array({{{"t_s", -1e300}, {"speed", 1.0}}});
  const Json from_minus_infinity =
      Json::array({{{"t_s", -std::numeric_limits<double>::infinity()}, {"speed", 1.0}}});
  const struct {
    Clip clip;
    std::string message;
  } cases[] = {
      {ramp(flat, 0.0, 1e12),
       "Ramped audio for clip 'c1' would need 4e+12 pieces, more than the 100000 allowed; check the clip's in and "
       "out points and speed ramp times."},
      {ramp(flat, 0.0, std::numeric_limits<double>::infinity()),
       "Ramped audio for clip 'c1' needs finite in and out points."},
      {ramp(from_far_back), ""},
      {ramp(from_minus_infinity), "Ramped audio for clip 'c1' cannot be cut at the speed ramp time -Infinity."},
      {ramp(Json::array({{{"t_s", 2.0}, {"speed", 1.0}}})),
       "Ramped audio for clip 'c1' has nothing to play: no speed ramp point lies within its source."},
  };
  for (const auto& c : cases) {
    try {
      _render_ramped_speed_audio(c.clip, "src.mp4", dir_, 0);
      ADD_FAILURE() << c.message;
    } catch (const RenderError& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  EXPECT_TRUE(runner.runs.empty());
}

}  // namespace
}  // namespace kovtan::timeline_render
