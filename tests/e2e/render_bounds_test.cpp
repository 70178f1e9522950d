// Render requests and timelines that cannot be what they say, or that ask for more than a machine gives:
// each is refused in words, or renders, within a bound, with the `fail` post and nothing left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "support/audio_measure.h"
#include "support/capsule_factory.h"
#include "support/job_events.h"
#include "support/media_fixtures.h"
#include "support/render_job_harness.h"

namespace kovtan::testing {
namespace {
namespace fs = std::filesystem;

class RenderBounds : public RenderJobHarness {};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(RenderBounds, AnOutputPathWithANulIsABadRequest) {
  Json r = request(payload_with_media(one_clip_timeline(1.0)));
  r["output_path"] = output_.string() + std::string("\0.mp4", 5);
  const EngineRun out = run(r);
  EXPECT_EQ(out.exit_code, 1) << out.err;
  EXPECT_EQ(out.out,
            "{\"event\": \"error\", \"code\": \"bad_request\", \"message\": \"output_path must not contain a NUL "
            "character\"}\n");
  EXPECT_TRUE(standin_.requests().empty());
  EXPECT_EQ(names_in(output_.parent_path()), std::vector<std::string>{});
}

TEST_F(RenderBounds, ValuesNoRenderCanMeetAreRefusedInWords) {
  const std::string long_url = standin_.base_url() + "/media/a1.mp4?sig=" + std::string(1 << 20, 'a');
  struct Case {
    const char* what;
    Json timeline;
    std::string url;  // empty: the served picture's own
    std::string message;
  };
  Json fast = one_clip_timeline(1.0);
  fast["tracks"][0]["clips"][0]["speed"] = 1e9;
  Json dense = one_clip_timeline(1.0);
  // A rate this high would also size the output beyond any disk: the refusal names the rate, not the disk.
  dense["fps"] = 1000000000;
  const std::vector<Case> cases = {
      {"a 1 MB media URL", one_clip_timeline(1.0), long_url,
       "Couldn't download a clip source — its media address is longer than 32768 characters"},
      {"a speed that leaves less than a frame", fast, "",
       "Clip 'c1' has speed 1000000000.0, which plays its 1.0 s of source in less than one frame at 30 fps; give "
       "the clip a speed of at most 30.0."},
      {"a billion frames a second", dense, "",
       "The timeline's fps is 1000000000, more frames a second than a render makes; set it to 240 or less."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t fails_before = standin_.requests_to(kTicket + "fail").size();
    Json p = payload_with_media(c.timeline);
    if (!c.url.empty()) p["urls"]["uploads/a1.mp4"] = c.url;
    const auto started = std::chrono::steady_clock::now();
    const EngineRun out = run(request(p), 120);
    EXPECT_LT(seconds_since(started), 60.0);
    EXPECT_EQ(out.exit_code, 1) << out.err;
    ASSERT_FALSE(out.events().empty()) << out.err;
    EXPECT_EQ(out.events().back(), error_event("render_failed", c.message));
    const auto fails = standin_.requests_to(kTicket + "fail");
    ASSERT_EQ(fails.size(), fails_before + 1);
    EXPECT_EQ(fails.back().json(), (Json{{"error", c.message}}));
    EXPECT_TRUE(work_folders().empty());
    EXPECT_EQ(names_in(output_.parent_path()), std::vector<std::string>{});
  }
}

TEST_F(RenderBounds, ATenThousandPointSpeedCurveRenders) {
  // The speed swings between 1 and 2 at every point: each segment takes its length times ln 2 of output, so
  // the clip's one second plays for about 0.693 s. A curve of a hundred points used to fail in ffmpeg's
  // parser, and building ten thousand took seconds before the first child ran. The source is silent: the
  // picture's retiming is what is tried here (ramped sound is cut at every point, one child a piece).
  const std::string silent = custom_media_fixture(
      "testsrc2_1s_160x120_30_silent.mp4", {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=30:d=1", "-c:v", "libx264",
                                           "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  Json curve = Json::array();
  for (int i = 0; i < 10000; ++i) curve.push_back(Json{{"t_s", i / 10000.0}, {"speed", i % 2 == 0 ? 1.0 : 2.0}});
  Json timeline = one_clip_timeline(1.0);
  timeline["tracks"][0]["clips"][0]["speed_curve"] = curve;
  const EngineRun out = run(request(payload_with_sources(timeline, {{"a1", silent}})), 180);
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err.substr(0, 4000);
  EXPECT_EQ(out.events().back()["event"], "done");
  const ProbeInfo info = probe(output_.string());
  EXPECT_NEAR(info.duration_s, 0.9999 * std::log(2.0) + 0.0001, 0.1);
  EXPECT_TRUE(standin_.requests_to(kTicket + "fail").empty());
  EXPECT_TRUE(work_folders().empty());
}

TEST_F(RenderBounds, ATenThousandPointSpeedCurveOnAClipWithSoundKeepsItsSound) {
  // Two curves on a source with a 440 Hz tone: ten thousand points 0.1 ms apart swinging between speeds 1
  // and 2, and a ramp with one piece of 0.05 ms, short enough that its length reads as 5e-05 in shortest
  // form, which ffmpeg's time parser refuses. The sound is stretched in one pass, so it lasts as long as
  // the picture and is heard all through instead of vanishing into pieces shorter than the stretch's window.
  const std::string toned = custom_media_fixture(
      "testsrc2_2s_160x120_30_tone.mp4",
      {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=30:d=2", "-f", "lavfi", "-i", "sine=f=440:r=48000:d=2", "-c:v",
       "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
  Json dense = Json::array();
  for (int i = 0; i < 10000; ++i) dense.push_back(Json{{"t_s", i / 10000.0}, {"speed", i % 2 == 0 ? 1.0 : 2.0}});
  const Json tiny_piece = Json::array({{{"t_s", 0.0}, {"speed", 1.0}},
                                       {{"t_s", 0.00005}, {"speed", 1.5}},
                                       {{"t_s", 0.5}, {"speed", 2.0}}});
  const struct {
    const char* what;
    Json curve;
  } cases[] = {{"ten thousand points", dense}, {"a 0.05 ms piece", tiny_piece}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json timeline = one_clip_timeline(1.0);
    timeline["tracks"][0]["clips"][0]["speed_curve"] = c.curve;
    const EngineRun out = run(request(payload_with_sources(timeline, {{"a1", toned}})), 180);
    ASSERT_EQ(out.exit_code, 0) << out.out << out.err.substr(0, 4000);
    EXPECT_EQ(out.events().back()["event"], "done");
    const ProbeInfo info = probe(output_.string());
    ASSERT_TRUE(info.has_audio);
    const double picture_s = info.frames / info.fps;
    const std::vector<float> sound = decoded_samples(output_.string());
    const double sound_s = static_cast<double>(sound.size()) / kMeasureRate;
    EXPECT_NEAR(sound_s, picture_s, kAacFrameS) << "picture " << picture_s << " s";
    // Heard from start to end: the tone at every tenth of a second of the output.
    for (double from = 0.0; from + 0.1 <= picture_s - 0.05; from += 0.1) {
      EXPECT_GT(window_rms_db(sound, from, from + 0.1), -40.0) << "silent from " << from << " s";
    }
    EXPECT_TRUE(standin_.requests_to(kTicket + "fail").empty());
    EXPECT_TRUE(work_folders().empty());
    fs::remove(output_);
  }
}

TEST_F(RenderBounds, ManyLayersUnderALowOpenFileLimitRenderOrFailCleanly) {
  // Forty text layers, each fed through a pipe of its own. Under a soft limit of 24 open files and a higher
  // hard limit the engine raises its own limit and renders. With both at 24 the pipes' writers, waiting for
  // their reader, took every descriptor, the failed attempt could not let them go, and the job failed with
  // no `fail` post and its folder left; now the attempt's writers are let go and the render goes on. With
  // both at 14 it fails in words, posts `fail` and leaves no folder.
  Json timeline = one_clip_timeline(1.0);
  for (int i = 0; i < 40; ++i) {
    Json text = {{"id", "t" + std::to_string(i)}, {"source_kind", "text"}, {"in_point_s", 0.0}, {"out_point_s", 1.0},
                 {"timeline_start_s", 0.0}, {"generator", {{"content", std::to_string(i)}, {"font_size_px", 12}}}};
    timeline["tracks"].push_back(
        {{"id", "o" + std::to_string(i)}, {"kind", "overlay"}, {"index", i + 1}, {"clips", Json::array({text})}});
  }
  const struct {
    const char* limit;
    bool must_render;
  } cases[] = {{"--nofile=24:20000", true}, {"--nofile=24:24", false}, {"--nofile=14:14", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const std::size_t fails_before = standin_.requests_to(kTicket + "fail").size();
    const auto started = std::chrono::steady_clock::now();
    const EngineRun out = run(request(payload_with_media(timeline)), 300, {}, {"prlimit", c.limit, "--"});
    EXPECT_LT(seconds_since(started), 120.0);
    ASSERT_FALSE(out.events().empty()) << out.err.substr(0, 4000);
    const Json last = out.events().back();
    const auto fails = standin_.requests_to(kTicket + "fail");
    if (c.must_render || last["event"] == "done") {
      EXPECT_EQ(out.exit_code, 0) << out.out << out.err.substr(0, 4000);
      EXPECT_EQ(last["event"], "done");
      EXPECT_EQ(fails.size(), fails_before);
      EXPECT_TRUE(fs::exists(output_));
    } else {
      EXPECT_EQ(out.exit_code, 1) << out.out << out.err.substr(0, 4000);
      EXPECT_EQ(last["code"], "render_failed");
      ASSERT_EQ(fails.size(), fails_before + 1) << out.out << out.err.substr(0, 4000);
      EXPECT_EQ(fails.back().json(), (Json{{"error", last["message"]}}));
      EXPECT_FALSE(fs::exists(output_));
    }
    EXPECT_TRUE(work_folders().empty());
    fs::remove(output_);
  }
}

}  // namespace
}  // namespace kovtan::testing
