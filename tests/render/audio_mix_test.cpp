// The timeline mix's graph and routes, with the capsule-backed services resolving clip sources from a
// loopback stand-in. ffmpeg runs are recorded, not started; probes are answered from the files' contents
// ("silent", "broken", else a stream with sound).
#include "render/audio_mix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "capsule/capsule_runtime.h"
#include "common/errors.h"
#include "common/fsutil.h"
#include "media_tools/video_info.h"
#include "support/fake_media.h"
#include "support/service_standin.h"

namespace kovtan::timeline_render {
namespace {

namespace fs = std::filesystem;
using timeline::Clip;
using timeline::Timeline;
using timeline::Track;
using timeline::Transition;
using Texts = std::vector<std::string>;

// The limited sum, padded with silence and cut at the base's picture length (the fake probe's 3 s).
const char* const kLimiter =
    "[premix]aformat=sample_rates=48000:channel_layouts=stereo,alimiter=limit=0.891251:level=0:latency=1,apad,"
    "atrim=end=3.0[aout]";

Clip clip_of(const std::string& id, const std::string& asset, double start, double length) {
  return Clip{.id = id, .source_asset_id = asset, .in_point_s = 0.0, .out_point_s = length, .timeline_start_s = start};
}

Clip crossfading_out(Clip c, double duration_s) {
  c.audio_transition_out = Transition{.duration_s = duration_s};
  return c;
}

Track audio_track(const std::string& id, std::vector<Clip> clips, Json effects = Json::array()) {
  return Track{.id = id, .kind = "audio", .clips = std::move(clips), .effects = std::move(effects)};
}

class AudioMixGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    services::reset();
    // The base video is shared by every test: what an earlier test's probe cached must not answer this one's.
    tools::invalidate_video_info_cache(silent_base_);
    tools::invalidate_video_info_cache(base_);
    work_ = fsutil::make_private_dir(fsutil::temp_dir(), "audio_mix_graph_");
    temp_ = work_ + "/render";
    fs::create_directories(temp_);
    fsutil::set_temp_dir(work_);
    Json assets = Json::object(), urls = Json::object();
    for (const std::string id : {"tone", "voice", "silent", "broken"}) {
      const std::string key = "u/" + id + ".mp4";
      assets[id] = {{"storage_key", key}, {"stored_path", id + ".mp4"}};
      urls[key] = standin_.serve_bytes(id + ".mp4", id == "tone" || id == "voice" ? "sound " + id : id);
    }
    capsule_runtime::install(Json{{"timeline", {{"_id", "tl1"}, {"tracks", Json::array()}}},
                                  {"docs", {{"assets", assets},
                                            {"transition_assets", Json::object()},
                                            {"sfx_assets", Json::object()}}},
                                  {"urls", urls}},
                             work_, work_ + "/media");
    db_ = services::get_sync_db();
  }
  void TearDown() override {
    services::reset();
    fsutil::set_temp_dir("");
    fsutil::remove_tree(work_);
  }
  std::string mix(const Timeline& tl, const std::string& base, const Json& bitrate = nullptr,
                  const Json& rate = nullptr) {
    return _mix_audio_tracks(tl, temp_, base, "/nowhere/out.mp4", *db_, bitrate, rate);
  }
  std::string in_temp(const std::string& name) const { return (fs::path(temp_) / name).string(); }
  // The final mix run's filter graph.
  static std::string graph_of(const Texts& run) {
    const auto at = std::find(run.begin(), run.end(), "-filter_complex");
    return at == run.end() ? "<no graph>" : *(at + 1);
  }
  static std::vector<std::string> input_files(const Texts& run) {
    std::vector<std::string> files;
    for (std::size_t i = 0; i + 1 < run.size(); ++i) {
      if (run[i] == "-i") files.push_back(run[i + 1]);
    }
    return files;
  }

  testing::ServiceStandin standin_;
  std::string work_, temp_;
  std::shared_ptr<services::DocumentDatabase> db_;
  const std::string base_ = "/m/mix_base.mp4";
  const std::string silent_base_ = "/m/mix_silent_base.mp4";
};

TEST_F(AudioMixGraph, TwoRoutesMeetTheBaseAudioUnderTheLimiter) {
  testing::FakeProbes probes;
  testing::RecordingFfmpeg ffmpeg;
  Timeline tl;
  tl.tracks = {audio_track("music",
                           {crossfading_out(clip_of("A", "tone", 0.0, 2.0), 0.5), clip_of("B", "tone", 2.0, 2.0)},
                           Json::array({{{"kind", "compressor"}, {"filter", "volume=0.5"}}})),
               audio_track("sfx", {clip_of("s1", "voice", 0.0, 1.0), clip_of("s2", "voice", 2.0, 1.0),
                                   clip_of("s3", "voice", 5.0, 1.0)})};
  EXPECT_EQ(mix(tl, base_), in_temp("audio_mixed.mp4"));
  ASSERT_EQ(ffmpeg.runs.size(), 2u);
  EXPECT_EQ(ffmpeg.runs[0].back(), in_temp("track1_submix.aac"));
  const Texts& run = ffmpeg.runs[1];
  const auto files = input_files(run);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0], base_);
  EXPECT_EQ(files[1], files[2]);  // both music clips read the one local copy of "tone"
  EXPECT_EQ(files[3], in_temp("track1_submix.aac"));
  EXPECT_EQ(graph_of(run),
            "[1:a]aresample=async=1:min_hard_comp=0.01:first_pts=0,aresample=out_chlayout=stereo:out_sample_fmt=fltp,afade=t=out:st=2.000:d=0.500,adelay=0|0:all=1[t0g0c0];"
            "[2:a]aresample=async=1:min_hard_comp=0.01:first_pts=0,aresample=out_chlayout=stereo:out_sample_fmt=fltp,afade=t=in:st=0:d=0.500,adelay=2000|2000:all=1[t0g0c1];"
            "[t0g0c0][t0g0c1]amix=inputs=2:duration=longest:normalize=0[t0mix];"
            "[t0mix]volume=0.5[t0fx];"
            "[3:a]adelay=0|0[t1submix];"
            "[0:a][t0fx][t1submix]amix=inputs=3:duration=longest:normalize=0[premix];" +
                std::string(kLimiter));
  EXPECT_EQ(Texts(run.begin(), run.begin() + 4), (Texts{"ffmpeg", "-y", "-i", base_}));
  EXPECT_EQ(Texts(run.end() - 10, run.end()), (Texts{"-map", "0:v", "-map", "[aout]", "-c:v", "copy", "-c:a", "aac",
                                                     "-shortest", in_temp("audio_mixed.mp4")}));
}

TEST_F(AudioMixGraph, GraphShapes) {
  struct Case {
    const char* what;
    std::vector<Track> tracks;
    bool base_audio;
    std::string graph;
  };
  Track hidden = audio_track("hidden", {clip_of("h", "tone", 0, 1)});
  hidden.hidden = true;
  const Case cases[] = {
      {"one clip over a silent base: anull twice",
       {audio_track("m", {clip_of("a", "tone", 0.5, 1.0)})}, false,
       "[1:a]aresample=async=1:min_hard_comp=0.01:first_pts=0,aresample=out_chlayout=stereo:out_sample_fmt=fltp,adelay=500|500:all=1[t0g0];[t0g0]anull[t0mix];[t0mix]anull[premix];" + std::string(kLimiter)},
      {"a hidden track is not counted: the next is t0",
       {hidden, audio_track("m", {clip_of("a", "tone", 0.0, 1.0)})}, true,
       "[1:a]aresample=async=1:min_hard_comp=0.01:first_pts=0,aresample=out_chlayout=stereo:out_sample_fmt=fltp,adelay=0|0:all=1[t0g0];[t0g0]anull[t0mix];[0:a][t0mix]amix=inputs=2:duration=longest:normalize=0[premix];" +
           std::string(kLimiter)},
      {"nothing audible on the tracks: the base audio alone",
       {audio_track("m", {clip_of("a", "silent", 0.0, 1.0), clip_of("b", "broken", 1.0, 1.0)})}, true,
       "[0:a]anull[premix];" + std::string(kLimiter)},
  };
  for (const Case& c : cases) {
    testing::FakeProbes probes;
    testing::RecordingFfmpeg ffmpeg;
    Timeline tl;
    tl.tracks = c.tracks;
    EXPECT_EQ(mix(tl, c.base_audio ? base_ : silent_base_), in_temp("audio_mixed.mp4")) << c.what;
    ASSERT_EQ(ffmpeg.runs.size(), 1u) << c.what;
    EXPECT_EQ(graph_of(ffmpeg.runs[0]), c.graph) << c.what;
  }
}

TEST_F(AudioMixGraph, SubmixFilesComeAfterEveryClipInputInTrackOrder) {
  testing::FakeProbes probes;
  testing::RecordingFfmpeg ffmpeg;
  Timeline tl;
  tl.tracks = {audio_track("music", {crossfading_out(clip_of("A", "tone", 0, 1), 0.25), clip_of("B", "tone", 1, 1)}),
               audio_track("sfx", {clip_of("s1", "voice", 0, 1), clip_of("s2", "voice", 3, 1)}),
               audio_track("voice", {clip_of("v1", "voice", 0, 2)},
                           Json::array({{{"kind", "loudness"}, {"filter", "loudnorm=I=-16"}}}))};
  mix(tl, base_, "128k", 48000);
  // track 1's submix, track 2's lossless stage and its loudness pass, then the mix.
  ASSERT_EQ(ffmpeg.runs.size(), 4u);
  const Texts& run = ffmpeg.runs.back();
  const auto files = input_files(run);
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[3], in_temp("track1_submix.aac"));
  EXPECT_EQ(files[4], in_temp("track2_submix.aac"));
  const std::string graph = graph_of(run);
  EXPECT_NE(graph.find("[3:a]adelay=0|0[t1submix];[4:a]adelay=0|0[t2submix];"
                       "[0:a][t0mix][t1submix][t2submix]amix=inputs=4:"),
            std::string::npos)
      << graph;
  EXPECT_EQ(Texts(run.end() - 6, run.end()), (Texts{"-b:a", "128k", "-ar", "48000", "-shortest",
                                                    in_temp("audio_mixed.mp4")}));
}

TEST_F(AudioMixGraph, EqAutomationTakesItsOwnRouteWhateverElseTheTrackHas) {
  testing::FakeProbes probes;
  testing::RecordingFfmpeg ffmpeg;
  Track music = audio_track("music", {clip_of("a", "tone", 0, 0.8)},
                            Json::array({{{"kind", "loudness"}, {"filter", "loudnorm=I=-16"}}}));
  music.eq_automation = Json::array({{{"t_s", 0.0}, {"bands", Json::array({{{"freq", 1000}, {"gain_db", -6}}})}}});
  Track quiet = audio_track("quiet", {clip_of("q", "silent", 0, 1)});
  quiet.eq_automation = music.eq_automation;
  Timeline tl;
  tl.tracks = {music, quiet};
  mix(tl, silent_base_);
  // Loudness stage and pass, the decode, two pieces, the join, the mix; the silent track runs nothing.
  ASSERT_EQ(ffmpeg.runs.size(), 7u);
  EXPECT_EQ(ffmpeg.runs[1].back(), in_temp("track0_submix.aac"));
  EXPECT_EQ(ffmpeg.runs[2][3], in_temp("track0_submix.aac"));
  EXPECT_EQ(ffmpeg.runs[5].back(), in_temp("track0_eq_automated.aac"));
  EXPECT_EQ(graph_of(ffmpeg.runs[6]), "[1:a]adelay=0|0[t0eqauto];[t0eqauto]anull[premix];" + std::string(kLimiter));
}

TEST_F(AudioMixGraph, ABaseWhosePictureCannotBeMeasuredLetsThePictureEndThePaddedSound) {
  testing::FakeProbes probes;
  testing::RecordingFfmpeg ffmpeg;
  const std::string unreadable_base = "/m/broken_mix_base.mp4";
  tools::invalidate_video_info_cache(unreadable_base);
  Timeline tl;
  tl.tracks = {audio_track("m", {clip_of("a", "tone", 0.0, 1.0)})};
  EXPECT_EQ(mix(tl, unreadable_base), in_temp("audio_mixed.mp4"));
  ASSERT_EQ(ffmpeg.runs.size(), 1u);
  EXPECT_EQ(graph_of(ffmpeg.runs[0]), "[1:a]aresample=async=1:min_hard_comp=0.01:first_pts=0,aresample=out_chlayout=stereo:out_sample_fmt=fltp,adelay=0|0:all=1[t0g0];[t0g0]anull[t0mix];[t0mix]anull[premix];"
                                      "[premix]aformat=sample_rates=48000:channel_layouts=stereo,"
                                      "alimiter=limit=0.891251:level=0:latency=1,apad[aout]");
  EXPECT_EQ(Texts(ffmpeg.runs[0].end() - 2, ffmpeg.runs[0].end()), (Texts{"-shortest", in_temp("audio_mixed.mp4")}));
}

TEST_F(AudioMixGraph, EarlyExitsRunAndProbeOnlyWhatTheyMust) {
  struct Case {
    const char* what;
    std::vector<Track> tracks;
    Json bitrate, rate;
    bool retagged;
    Texts flags;
    std::size_t probes;
  };
  Track hidden = audio_track("h", {clip_of("h", "tone", 0, 1)});
  hidden.hidden = true;
  const Case cases[] = {
      {"no tracks, no quality: nothing at all", {}, nullptr, nullptr, false, {}, 0},
      {"hidden and empty tracks take no part", {hidden, audio_track("e", {})}, nullptr, nullptr, false, {}, 0},
      {"a sample rate alone", {}, nullptr, 48000, true, {"-ar", "48000"}, 0},
      {"an empty bit rate still re-encodes, without a flag", {}, "", nullptr, true, {}, 0},
      {"no base audio and no track yields: as if no track took part",
       {audio_track("m", {clip_of("a", "silent", 0, 1)})}, nullptr, nullptr, false, {}, 2},
  };
  for (const Case& c : cases) {
    testing::FakeProbes probes;
    testing::RecordingFfmpeg ffmpeg;
    Timeline tl;
    tl.tracks = c.tracks;
    const std::string out = mix(tl, silent_base_, c.bitrate, c.rate);
    EXPECT_EQ(probes.probed().size(), c.probes) << c.what;
    if (!c.retagged) {
      EXPECT_EQ(out, silent_base_) << c.what;
      EXPECT_TRUE(ffmpeg.runs.empty()) << c.what;
      continue;
    }
    EXPECT_EQ(out, in_temp("audio_retagged.mp4")) << c.what;
    ASSERT_EQ(ffmpeg.runs.size(), 1u) << c.what;
    Texts expected{"ffmpeg", "-y", "-i", silent_base_, "-c:v", "copy", "-c:a", "aac"};
    expected.insert(expected.end(), c.flags.begin(), c.flags.end());
    expected.push_back(in_temp("audio_retagged.mp4"));
    EXPECT_EQ(ffmpeg.runs[0], expected) << c.what;
  }
}

TEST_F(AudioMixGraph, FailuresEndTheMixWithTheirOwnSentences) {
  testing::FakeProbes probes;
  auto failure = [&](const Timeline& tl, std::function<bool(const Texts&)> fail, std::size_t* runs) {
    testing::RecordingFfmpeg ffmpeg(std::move(fail));
    std::string message = "<no RenderError>";
    try {
      mix(tl, base_);
    } catch (const RenderError& e) {
      message = e.what();
    }
    *runs = ffmpeg.runs.size();
    return message;
  };
  std::size_t runs = 0;
  Timeline plain;
  plain.tracks = {audio_track("m", {clip_of("a", "tone", 0, 1)})};
  EXPECT_EQ(failure(plain, [](const Texts&) { return true; }, &runs), "Audio mix failed: ffmpeg said no");

  Timeline unresolvable;
  unresolvable.tracks = {audio_track("m", {clip_of("a", "tone", 0, 1)}),
                         audio_track("n", {clip_of("x", "nowhere", 0, 1)})};
  EXPECT_EQ(failure(unresolvable, {}, &runs).rfind("No asset found with id 'nowhere'", 0), 0u);
  EXPECT_EQ(runs, 0u);

  Timeline hostile;
  hostile.tracks = {audio_track("music", {clip_of("a", "tone", 0, 1)},
                                Json::array({{{"kind", "gain"}, {"filter", "volume=1,amovie=x.wav"}}}))};
  EXPECT_EQ(failure(hostile, {}, &runs).rfind("Track 'music' has the effect filter ", 0), 0u);
  EXPECT_EQ(runs, 0u);
}

}  // namespace
}  // namespace kovtan::timeline_render
