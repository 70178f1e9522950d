// A track rendered on its own: the submix run's arguments and graph, the loudness passes, and the pieces the
// timeline mix shares with it. ffmpeg runs are recorded, probes answered by name.
#include "render/track_submix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/loudness.h"
#include "common/errors.h"
#include "support/failure_text.h"
#include "support/fake_media.h"

namespace kovtan::timeline_render {
namespace {

using timeline::Clip;
using timeline::Track;
using timeline::Transition;
using Texts = std::vector<std::string>;
using ::kovtan::testing::failure_of;

Clip audio_clip(const std::string& id, double start, double length) {
  return Clip{.id = id, .source_asset_id = id, .in_point_s = 0.0, .out_point_s = length, .timeline_start_s = start};
}

Json effect(const std::string& kind, const std::string& filter) { return {{"kind", kind}, {"filter", filter}}; }

class TrackSubmixTest : public ::testing::Test {
 protected:
  std::optional<std::string> render(const Track& track) {
    return _render_track_submix_to_file(track, "/tmp/mixdir", db_, "track0", paths_);
  }
  testing::NoDocuments db_;
  std::map<std::string, std::string> paths_ = {{"a", "/m/ts_a.mp4"}, {"b", "/m/ts_b.mp4"},
                                               {"c", "/m/ts_c.mp4"}, {"q", "/m/ts_silent_q.mp4"}};
  testing::FakeProbes probes_;
};

TEST_F(TrackSubmixTest, GroupsAreSummedThenTheEffectsRunBeforeTheAacFile) {
  testing::RecordingFfmpeg ffmpeg;
  const Track track{.id = "music", .kind = "audio",
                    .clips = {audio_clip("a", 0, 1), audio_clip("b", 2, 1)},
                    .effects = Json::array({effect("compressor", "volume=0.5")})};
  EXPECT_EQ(render(track), "/tmp/mixdir/track0_submix.aac");
  ASSERT_EQ(ffmpeg.runs.size(), 1u);
  EXPECT_EQ(ffmpeg.runs[0],
            (Texts{"ffmpeg", "-y", "-ss", "0.0", "-t", "1.0", "-i", "/m/ts_a.mp4", "-ss", "0.0", "-t", "1.0", "-i",
                   "/m/ts_b.mp4", "-filter_complex",
                   "[0:a]aresample=async=1:min_hard_comp=0.01:first_pts=0,aresample=out_chlayout=stereo:out_sample_fmt=fltp,adelay=0|0:all=1[track0g0];[1:a]aresample=async=1:min_hard_comp=0.01:first_pts=0,aresample=out_chlayout=stereo:out_sample_fmt=fltp,adelay=2000|2000:all=1[track0g1];"
                   "[track0g0][track0g1]amix=inputs=2:duration=longest:normalize=0[track0mix];"
                   "[track0mix]volume=0.5[track0fxpre]",
                   "-map", "[track0fxpre]", "-c:a", "aac", "-f", "mp4", "/tmp/mixdir/track0_submix.aac"}));
}

TEST_F(TrackSubmixTest, GraphShapesByWhatIsAudible) {
  struct Case {
    const char* what;
    std::vector<Clip> clips;
    Json effects;
    const char* graph;
    const char* map;
  };
  const Case cases[] = {
      {"one clip: anull, no effects: the mix label is mapped", {audio_clip("a", 1, 1)}, Json::array(),
       "[0:a]aresample=async=1:min_hard_comp=0.01:first_pts=0,aresample=out_chlayout=stereo:out_sample_fmt=fltp,adelay=1000|1000:all=1[track0g0];[track0g0]anull[track0mix]", "[track0mix]"},
      {"a silent first group leaves its number unused", {audio_clip("q", 0, 1), audio_clip("b", 3, 1)}, Json::array(),
       "[0:a]aresample=async=1:min_hard_comp=0.01:first_pts=0,aresample=out_chlayout=stereo:out_sample_fmt=fltp,adelay=3000|3000:all=1[track0g1];[track0g1]anull[track0mix]", "[track0mix]"},
      {"an empty loudness entry is no stage", {audio_clip("a", 0, 1)}, Json::array({effect("loudness", "")}),
       "[0:a]aresample=async=1:min_hard_comp=0.01:first_pts=0,aresample=out_chlayout=stereo:out_sample_fmt=fltp,adelay=0|0:all=1[track0g0];[track0g0]anull[track0mix]", "[track0mix]"},
  };
  for (const Case& c : cases) {
    testing::RecordingFfmpeg ffmpeg;
    EXPECT_EQ(render(Track{.id = "m", .kind = "audio", .clips = c.clips, .effects = c.effects}),
              "/tmp/mixdir/track0_submix.aac")
        << c.what;
    ASSERT_EQ(ffmpeg.runs.size(), 1u) << c.what;
    const Texts& run = ffmpeg.runs[0];
    const auto at = std::find(run.begin(), run.end(), "-filter_complex");
    ASSERT_NE(at, run.end());
    EXPECT_EQ(*(at + 1), c.graph) << c.what;
    EXPECT_EQ(*(at + 3), c.map) << c.what;
    EXPECT_EQ(Texts(run.end() - 4, run.end()), (Texts{"aac", "-f", "mp4", "/tmp/mixdir/track0_submix.aac"}));
  }
}

TEST_F(TrackSubmixTest, ALoudnessStageMixesLosslesslyThenNormalises) {
  testing::RecordingFfmpeg ffmpeg;
  const Track track{.id = "voice", .kind = "audio", .clips = {audio_clip("a", 0, 2)},
                    .effects = Json::array({effect("gain", "volume=2.0"),
                                            effect("loudness", "loudnorm=I=-23:TP=-2:LRA=7"),
                                            effect("compressor", "volume=0.8")})};
  EXPECT_EQ(render(track), "/tmp/mixdir/track0_submix.aac");
  ASSERT_EQ(ffmpeg.runs.size(), 2u);
  EXPECT_EQ(Texts(ffmpeg.runs[0].end() - 5, ffmpeg.runs[0].end()),
            (Texts{"-map", "[track0fxpre]", "-c:a", "flac", "/tmp/mixdir/track0_submix_pre.flac"}));
  // The measurement ran through the launcher and failed here, so the second pass normalises in one go.
  std::vector<Texts> measured;
  for (const Texts& cmd : probes_.refused()) {
    if (std::find(cmd.begin(), cmd.end(), "/tmp/mixdir/track0_submix_pre.flac") != cmd.end()) measured.push_back(cmd);
  }
  ASSERT_EQ(measured.size(), 1u);
  EXPECT_EQ(Texts(measured[0].begin() + 3, measured[0].begin() + 5), (Texts{"-i", "/tmp/mixdir/track0_submix_pre.flac"}));
  const Texts& finish = ffmpeg.runs[1];
  ASSERT_EQ(finish.size(), 11u);
  EXPECT_EQ(Texts(finish.begin(), finish.begin() + 5),
            (Texts{"ffmpeg", "-y", "-i", "/tmp/mixdir/track0_submix_pre.flac", "-af"}));
  // The finish filter, then the effects after the loudness stage.
  EXPECT_EQ(finish[5], audio::build_linear_loudnorm("loudnorm=I=-23:TP=-2:LRA=7", std::nullopt) + ",volume=2.0");
  EXPECT_EQ(Texts(finish.begin() + 6, finish.end()),
            (Texts{"-c:a", "aac", "-f", "mp4", "/tmp/mixdir/track0_submix.aac"}));
}

TEST_F(TrackSubmixTest, NothingAudibleRunsNothing) {
  testing::RecordingFfmpeg ffmpeg;
  EXPECT_EQ(render(Track{.kind = "audio", .clips = {audio_clip("q", 0, 1)}}), std::nullopt);
  EXPECT_EQ(render(Track{.kind = "audio"}), std::nullopt);
  EXPECT_TRUE(ffmpeg.runs.empty());
}

TEST_F(TrackSubmixTest, FailuresNameTheTrackOrItsLabel) {
  const Track plain{.id = "music", .kind = "audio", .clips = {audio_clip("a", 0, 1)}};
  Track loud = plain;
  loud.effects = Json::array({effect("loudness", "loudnorm=I=-16")});
  Track hostile = plain;
  hostile.effects = Json::array({effect("compressor", "amovie=/etc/passwd")});
  {
    testing::RecordingFfmpeg ffmpeg([](const Texts&) { return true; });
    EXPECT_EQ(failure_of<RenderError>([&] { render(plain); }),
              "Track submix render failed for 'track0': ffmpeg said no");
  }
  {
    testing::RecordingFfmpeg ffmpeg([](const Texts& cmd) { return cmd[2] == "-i"; });
    EXPECT_EQ(failure_of<RenderError>([&] { render(loud); }),
              "Track loudness pass failed for 'track0': ffmpeg said no");
  }
  {
    testing::RecordingFfmpeg ffmpeg;
    EXPECT_EQ(failure_of<RenderError>([&] { render(hostile); })
                  .rfind("Track 'music' has the effect filter 'amovie=/etc/passwd', ", 0),
              0u);
    EXPECT_TRUE(ffmpeg.runs.empty());
  }
}

TEST(TrackSubmixPieces, AppendChainAndLoudnessDetection) {
  std::vector<std::string> parts{"x"};
  EXPECT_EQ(_append_chain(parts, "in", {}, "out"), "in");
  EXPECT_EQ(parts, (std::vector<std::string>{"x"}));
  EXPECT_EQ(_append_chain(parts, "in", {"f1", "f2"}, "out"), "out");
  EXPECT_EQ(parts, (std::vector<std::string>{"x", "[in]f1,f2[out]"}));

  struct Case {
    Json effects;
    bool loud;
  };
  const Case cases[] = {
      {Json::array(), false},
      {nullptr, false},
      {Json::array({"loudness"}), false},
      {Json::array({{{"kind", "Loudness"}, {"filter", "loudnorm"}}}), false},
      {Json::array({{{"kind", "loudness"}}}), true},
      {Json::array({{{"kind", "gain"}, {"filter", "volume=2"}}, {{"kind", "loudness"}, {"filter", ""}}}), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_track_has_loudness(Track{.effects = c.effects}), c.loud) << c.effects.dump();
  }
}

TEST(TrackSubmixPieces, ProbeDurationReportsTheProbesFailure) {
  testing::FakeProbes probes(2.5);
  EXPECT_EQ(_probe_duration("/m/ts_dur.mp4"), 2.5);
  const std::string message = failure_of<RenderError>([] { _probe_duration("/m/broken seg.mp4"); });
  EXPECT_EQ(message.rfind("Could not probe rendered segment '/m/broken seg.mp4': ", 0), 0u) << message;
}

}  // namespace
}  // namespace kovtan::timeline_render
