#include "render/clip_audio.h"

#include <gtest/gtest.h>

#include <limits>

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

TEST_F(RampedClipAudio, PiecesFollowTheCurveAtTheirMidpoints) {
  kovtan::testing::RecordingFfmpeg runner;
  const Json curve = Json::array({{{"t_s", 0.0}, {"speed", 1.0}}, {{"t_s", 1.0}, {"speed", 2.0}}});
  const std::string result = _render_ramped_speed_audio(ramp(curve), "/media/src.mp4", dir_, 7);
  EXPECT_EQ(result, dir_ + "/clip_7_audio.aac");
  ASSERT_EQ(runner.runs.size(), 5u);
  // Each piece lasts exactly its played length (0.25 s of source at its speed), silence where sound is missing.
  const char* tempi[] = {"atempo=1.125,apad=whole_dur=0.222222,atrim=duration=0.222222",
                         "atempo=1.375,apad=whole_dur=0.181818,atrim=duration=0.181818",
                         "atempo=1.625,apad=whole_dur=0.153846,atrim=duration=0.153846",
                         "atempo=1.875,apad=whole_dur=0.133333,atrim=duration=0.133333"};
  const char* starts[] = {"5.0", "5.25", "5.5", "5.75"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(runner.runs[i], (Texts{"ffmpeg", "-y", "-ss", starts[i], "-t", "0.25", "-i", "/media/src.mp4", "-af",
                                     tempi[i], "-vn", "-c:a", "pcm_f32le",
                                     dir_ + "/clip_7_audio_sub_" + std::to_string(i) + ".wav"}));
  }
  EXPECT_EQ(runner.runs[4], (Texts{"ffmpeg", "-y", "-fflags", "+genpts", "-f", "concat", "-safe", "0", "-i",
                                   dir_ + "/clip_7_audio_concat.txt", "-vn", "-c:a", "aac", "-f", "mp4", result}));
  // The folder's quote is escaped for the concat demuxer.
  const std::string quoted_dir = fs::absolute(dir_).string().replace(fs::absolute(dir_).string().find("'"), 1,
                                                                     "'\\''");
  EXPECT_EQ(read(dir_ + "/clip_7_audio_concat.txt").substr(0, 6 + quoted_dir.size()), "file '" + quoted_dir);
  EXPECT_NE(read(dir_ + "/clip_7_audio_concat.txt").find("clip_7_audio_sub_3.wav'\n"), std::string::npos);
}

TEST_F(RampedClipAudio, SegmentsAreCutAtThePointsThatLieWithinTheSource) {
  kovtan::testing::RecordingFfmpeg runner;
  // Segments of 1.0, 0.3 and 0.1 s; the point at 5.0 lies past the source and only shapes the speed.
  const Json curve = Json::array({{{"t_s", 0.5}, {"speed", 1.0}},
                                  {{"t_s", 1.5}, {"speed", 1.0}},
                                  {{"t_s", 1.8}, {"speed", 1.0}},
                                  {{"t_s", 5.0}, {"speed", 9.0}}});
  _render_ramped_speed_audio(ramp(curve, 0.0, 1.9), "src.mp4", dir_, 0);
  ASSERT_EQ(runner.runs.size(), 8u);  // 4 + 2 + 1 pieces and the join
  EXPECT_EQ(runner.runs[0][3], "0.5");  // nothing before the first point
  EXPECT_EQ(runner.runs[4][5], "0.1499999999999999");  // 1.65 - 1.5 in double arithmetic
  EXPECT_EQ(runner.runs[5][3], "1.65");
  EXPECT_EQ(runner.runs[6][3], "1.8");
  EXPECT_EQ(runner.runs[6][5], "0.09999999999999987");
  // 1.85 s on the way to the point past the source
  EXPECT_EQ(runner.runs[6][9], "atempo=1.125,apad=whole_dur=0.088889,atrim=duration=0.088889");
}

TEST_F(RampedClipAudio, FailuresNameThePieceOrTheJoin) {
  const Json curve = Json::array({{{"t_s", 0.0}, {"speed", 0.5}}, {{"t_s", 1.0}, {"speed", 0.5}}});
  {
    kovtan::testing::RecordingFfmpeg runner([](const Texts& cmd) { return cmd.back().ends_with("_sub_2.wav"); });
    try {
      _render_ramped_speed_audio(ramp(curve), "src.mp4", dir_, 3);
      FAIL();
    } catch (const RenderError& e) {
      EXPECT_EQ(std::string(e.what()), "Ramped audio sub-segment 2 failed for clip 'c1': ffmpeg said no");
    }
    EXPECT_EQ(runner.runs.size(), 3u);
    EXPECT_FALSE(fs::exists(dir_ + "/clip_3_audio_concat.txt"));
  }
  {
    kovtan::testing::RecordingFfmpeg runner([](const Texts& cmd) { return cmd.back().ends_with(".aac"); });
    EXPECT_THROW(
        {
          try {
            _render_ramped_speed_audio(ramp(curve), "src.mp4", dir_, 4);
          } catch (const RenderError& e) {
            EXPECT_EQ(std::string(e.what()), "Ramped audio concat failed for clip 'c1': ffmpeg said no");
            throw;
          }
        },
        RenderError);
  }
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
