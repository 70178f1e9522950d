// Sound and picture on the source's own clock, in real renders of `kovtan-engine render`: sources whose
// frames carry their number (which source frame each output frame shows, checked against the one frame
// rule) and sources with a flash and a beep at the same instant (which must stay together, whatever the
// container does with the sound: a late start, a late picture, a hole).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media_tools/frame_pick.h"
#include "support/audio_measure.h"
#include "support/flash_beep.h"
#include "support/media_fixtures.h"
#include "support/numbered_frames.h"
#include "support/render_job_harness.h"

namespace kovtan::testing {
namespace {

namespace fs = std::filesystem;

constexpr double kNtsc = 30000.0 / 1001, kNtsc60 = 60000.0 / 1001, kFilm = 24000.0 / 1001;

Json timeline(const Json& fps, Json tracks) {
  return {{"_id", "tl_clock"}, {"width", 320}, {"height", 180}, {"fps", fps}, {"tracks", std::move(tracks)}};
}

Json track(const std::string& id, const std::string& kind, int index, Json clips) {
  return {{"id", id}, {"kind", kind}, {"index", index}, {"clips", std::move(clips)}};
}

std::string grey_fixture() {
  return custom_media_fixture("grey_4s_320x180_30.mp4",
                              {"-f", "lavfi", "-i", "color=c=0x808080:size=320x180:rate=30:duration=4", "-c:v",
                               "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-an"});
}

class SourceClockRender : public RenderJobHarness {
 protected:
  // Renders; the delivered file's path, or "" when the job failed (the failure is reported).
  std::string render(const Json& tl, const std::map<std::string, std::string>& sources) {
    const EngineRun out = run(request(payload_with_sources(tl, sources)));
    EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
    if (out.exit_code != 0 || !fs::exists(output_)) return "";
    const std::string kept = (dir_ / ("render_" + std::to_string(++renders_) + ".mp4")).string();
    fs::rename(output_, kept);
    return kept;
  }
  int renders_ = 0;
};

// ---- which frame each output frame shows ----

struct RateCase {
  std::string source_rate;  // as ffmpeg reads it
  double source_fps;
  Json timeline_fps;
  double in_phase[2];  // each in point, in source frames after a frame starts
};

TEST_F(SourceClockRender, EveryOutputFrameShowsTheFrameTheRulePicksOnTheBaseTrackAndAsALayer) {
  // Per case one render: two 6-frame clips on the base track, then the same two clips as full-frame layers
  // over a grey base clip. Each clip's output frame j shows the source frame the rule picks at its in point
  // + j / rate: an in point 0.3 of a frame after a frame starts shows that frame, 0.7 after it the next.
  const std::vector<RateCase> cases = {
      {"24", 24, 24, {0.3, 0.7}},
      {"25", 25, 25, {0.3, 0.7}},
      {"30000/1001", kNtsc, 29.97, {0.3, 0.7}},
      {"50", 50, 50, {0.3, 0.7}},
      {"60000/1001", kNtsc60, 59.94, {0.3, 0.7}},
      {"24000/1001", kFilm, 50, {0.3, 0.7}},
      {"60", 60, 30, {0.0, 0.3}},
      {"60000/1001", kNtsc60, 29.97, {0.0, 0.7}},
      {"120", 120, 30, {0.0, 0.3}},
      {"10", 10, 30, {0.0, 0.3}},
  };
  constexpr int kLength = 6;
  for (const RateCase& c : cases) {
    const double fps = c.timeline_fps.get<double>();
    SCOPED_TRACE(c.source_rate + " fps source on a " + c.timeline_fps.dump() + " fps timeline");
    Json base_clips = Json::array(), layer_clips = Json::array();
    std::vector<int> expected;
    for (int layered = 0; layered < 2; ++layered) {
      for (int k = 0; k < 2; ++k) {
        const int slot = 2 * layered + k;
        const int first = k == 0 ? 10 : 40;
        const double in_s = (first + c.in_phase[k]) / c.source_fps;
        const double start_s = slot * kLength / fps;
        Json one = clip((layered ? "l" : "b") + std::to_string(k), "numbered", in_s, in_s + kLength / fps, start_s);
        (layered ? layer_clips : base_clips).push_back(one);
        for (int j = 0; j < kLength; ++j) {
          expected.push_back(static_cast<int>(frame_pick::pick_for_output_frame(j, in_s, c.source_fps, fps)));
        }
      }
    }
    base_clips.push_back(clip("grey", "grey", 0.0, 2 * kLength / fps, 2 * kLength / fps));
    const Json tl = timeline(c.timeline_fps, Json::array({track("base", "video", 0, base_clips),
                                                          track("pip", "overlay", 1, layer_clips)}));
    const std::string out =
        render(tl, {{"numbered", numbered_frames_fixture(c.source_rate, 100)}, {"grey", grey_fixture()}});
    if (out.empty()) continue;
    EXPECT_EQ(frame_runs(shown_frame_numbers(out)), frame_runs(expected));
  }
}

TEST_F(SourceClockRender, AClipWhollyPastItsSourcesEndHoldsTheLastFrameInSilence) {
  // In 4.5 s, out 5.3 s on a 4 s source (100 frames at 25 fps with its tone), then a clip that follows.
  const Json clips = Json::array({clip("past", "numbered", 4.5, 5.3, 0.0), clip("next", "numbered", 0.0, 0.4, 0.8)});
  const EngineRun run_out = run(request(payload_with_sources(
      timeline(25, Json::array({track("t1", "video", 0, clips)})), {{"numbered", numbered_frames_fixture("25", 100, true)}})));
  ASSERT_EQ(run_out.exit_code, 0) << run_out.out << run_out.err;
  EXPECT_NE(run_out.err.find("Clip 'past' starts at 4.5 s of its source, which ends at 4.0 s"), std::string::npos)
      << run_out.err;
  std::vector<int> expected(20, 99);
  for (int f = 0; f < 10; ++f) expected.push_back(f);
  EXPECT_EQ(frame_runs(shown_frame_numbers(output_.string())), frame_runs(expected));
  const std::vector<float> samples = decoded_samples(output_.string());
  EXPECT_NEAR(samples.size() / double(kMeasureRate), 1.2, kAacFrameS);
  EXPECT_LT(window_rms_db(samples, 0.0, 0.78), -60.0);
  EXPECT_GT(window_rms_db(samples, 0.85, 1.15), -30.0);
}

// ---- sources that cannot be a picture ----

TEST_F(SourceClockRender, ASourceThatCannotBeAPictureIsRefusedInWordsBeforeAnyEncode) {
  const std::string tone = custom_media_fixture(
      "tone_1s.mp3", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-c:a", "libmp3lame"});
  const std::string covered = custom_media_fixture(
      "tone_cover_1s.mp3", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-f", "lavfi",
                            "-i", "color=c=red:size=64x64:duration=0.04", "-map", "0:a", "-map", "1:v", "-c:a",
                            "libmp3lame", "-c:v", "png", "-frames:v", "1", "-disposition:v", "attached_pic"});
  const fs::path page = dir_ / "page.mp4";
  std::ofstream(page) << "<!DOCTYPE html><html><head><title>Sign in</title></head><body>Please sign in</body></html>\n";
  const fs::path truncated = dir_ / "truncated.mp4";
  {
    std::ifstream whole(numbered_frames_fixture("25", 100, true), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
    std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 3);
  }
  const std::string no_picture = "Clip 'c1': its source has no picture";
  const std::string unreadable = "Clip 'c1': the downloaded file is not a video this engine can read";
  const struct {
    const char* name;
    std::string source;
    std::string message;  // the whole message, or its start when it ends with "("
  } cases[] = {
      {"mp3", tone, no_picture},
      {"mp3 with cover art", covered, no_picture},
      {"an HTML page", page.string(), unreadable + " ("},
      {"a truncated MP4", truncated.string(), unreadable + " ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json clips = Json::array({clip("c1", "src", 0.0, 1.0, 0.0)});
    const EngineRun out = run(request(payload_with_sources(timeline(25, Json::array({track("t1", "video", 0, clips)})),
                                                           {{"src", c.source}})));
    EXPECT_EQ(out.exit_code, 1) << out.out << out.err;
    ASSERT_FALSE(out.events().empty()) << out.err;
    const std::string message = out.events().back().value("message", "");
    if (c.message.back() == '(') {
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
      EXPECT_EQ(message.back(), ')') << message;
      EXPECT_EQ(message.find(" @ 0x"), std::string::npos) << message;
      EXPECT_EQ(message.find(dir_.string()), std::string::npos) << message;
      EXPECT_EQ(message.find("/test-fixtures/"), std::string::npos) << message;
      EXPECT_LT(message.size(), 200u) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_FALSE(fs::exists(output_));
  }
}

// MPEG-TS and MPEG-PS sources as cameras and broadcast captures write them: key frames 0.5 s or 10 s
// apart, timestamps from 10 s on.
std::string stream_fixture(const std::string& format, int key_frames_apart) {
  const std::string numbered = numbered_frames_fixture("25", 100);
  const bool ts = format == "mpegts";
  const std::string name = "numbered_25_" + format + "_gop" + std::to_string(key_frames_apart) + (ts ? ".ts" : ".mpg");
  const std::string gop = std::to_string(key_frames_apart);
  return custom_media_fixture(name, {"-i", numbered, "-c:v", ts ? "libx264" : "mpeg2video", "-q:v", "2", "-g", gop,
                                     "-keyint_min", gop, "-sc_threshold", "0", "-bf", "0", "-output_ts_offset", "10",
                                     "-f", format == "mpegts" ? "mpegts" : "vob"});
}

TEST_F(SourceClockRender, TransportAndProgramStreamsGiveTheExactFramesOfTheRange) {
  // Per source one render of two 10-frame clips, in points 1.0 s and 1.8 s (source frames 25 and 45).
  for (const std::string format : {"mpegts", "mpeg"}) {
    for (const int gop : {12, 250}) {
      SCOPED_TRACE(format + ", key frames " + std::to_string(gop) + " frames apart");
      const Json clips = Json::array({clip("a", "stream", 1.0, 1.4, 0.0), clip("b", "stream", 1.8, 2.2, 0.4)});
      const std::string out =
          render(timeline(25, Json::array({track("t1", "video", 0, clips)})), {{"stream", stream_fixture(format, gop)}});
      if (out.empty()) continue;
      std::vector<int> expected;
      for (int f = 25; f < 35; ++f) expected.push_back(f);
      for (int f = 45; f < 55; ++f) expected.push_back(f);
      EXPECT_EQ(frame_runs(shown_frame_numbers(out)), frame_runs(expected));
    }
  }
}

// ---- sound on the source's clock ----

// The flash/beep source at 25 fps (4 s, a flash and a beep every 1.4 s from 0.4 s: 0.4, 1.8, 3.2 s), remade
// by `args` ("SRC" stands for it): its sound or picture moved or holed the way phones, cameras and broadcast
// captures store them.
std::string remade(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> full;
  for (const std::string& a : args) full.push_back(a == "SRC" ? flash_beep_fixture("25", 100, 35, 10) : a);
  return custom_media_fixture(name, full);
}

struct ClockCase {
  std::string name;
  std::string source;
  std::vector<double> flashes_s, beeps_s;  // where the source presents them, within the clip
  double silent_from_s, silent_to_s;       // the source has no sound here
};

TEST_F(SourceClockRender, EverySoundPlaysWhenTheSourcePlaysItAndTheSoundIsContinuous) {
  // Sound 1 s late (an MP4 edit list; Matroska timestamps), picture 0.5 s late, a hole from 1.2 s to 1.7 s
  // (Matroska and MPEG-TS keep it in their timestamps). Each source fills a 4 s clip on a 25 fps timeline.
  const std::vector<std::string> sound_late = {"-i", "SRC", "-itsoffset", "1", "-i", "SRC", "-map", "0:v", "-map",
                                               "1:a", "-c", "copy"};
  const std::vector<ClockCase> cases = {
      {"mp4, sound 1 s late", remade("fb_sound_late.mp4", sound_late), {0.4, 1.8, 3.2}, {1.4, 2.8}, 0.0, 0.95},
      {"mkv, sound 1 s late", remade("fb_sound_late.mkv", sound_late), {0.4, 1.8, 3.2}, {1.4, 2.8}, 0.0, 0.95},
      {"mp4, picture 0.5 s late",
       remade("fb_picture_late.mp4", {"-itsoffset", "0.5", "-i", "SRC", "-i", "SRC", "-map", "0:v", "-map", "1:a",
                                      "-c", "copy"}),
       {0.9, 2.3, 3.7}, {0.4, 1.8, 3.2}, 0.0, 0.0},
      {"mkv, hole 1.2-1.7 s",
       remade("fb_hole.mkv", {"-i", "SRC", "-c:v", "copy", "-af", "aselect='not(between(t,1.2,1.7))'", "-c:a",
                              "pcm_s16le"}),
       {0.4, 1.8, 3.2}, {0.4, 1.8, 3.2}, 1.25, 1.65},
      {"mpegts, hole 1.2-1.7 s",
       remade("fb_hole.ts", {"-i", "SRC", "-c:v", "copy", "-af", "aselect='not(between(t,1.2,1.7))'", "-c:a", "mp2",
                             "-f", "mpegts"}),
       {0.4, 1.8, 3.2}, {0.4, 1.8, 3.2}, 1.25, 1.65},
  };
  constexpr double kHalfFrameS = 0.5 / 25;
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Json clips = Json::array({clip("c1", "fb", 0.0, 4.0, 0.0)});
    const std::string out = render(timeline(25, Json::array({track("t1", "video", 0, clips)})), {{"fb", c.source}});
    if (out.empty()) continue;
    const std::vector<int> flashes = flash_frames(out);
    const std::vector<long> beeps = beep_onsets(out);
    ASSERT_EQ(flashes.size(), c.flashes_s.size()) << ::testing::PrintToString(flashes);
    ASSERT_EQ(beeps.size(), c.beeps_s.size()) << ::testing::PrintToString(beeps);
    // A flash halfway between two output frames is a tie, which the later output frame shows.
    for (std::size_t i = 0; i < flashes.size(); ++i) EXPECT_NEAR(flashes[i] / 25.0, c.flashes_s[i], kHalfFrameS + 1e-3);
    for (std::size_t i = 0; i < beeps.size(); ++i) {
      EXPECT_NEAR(beeps[i] / double(kMeasureRate), c.beeps_s[i], kHalfFrameS) << "beep " << i;
    }
    const std::vector<float> samples = decoded_samples(out);
    // No gap: the export's sound is as long as its picture, silent where the source had none.
    EXPECT_NEAR(samples.size() / double(kMeasureRate), 4.0, kAacFrameS);
    if (c.silent_to_s > 0) {
      EXPECT_LT(window_rms_db(samples, c.silent_from_s, c.silent_to_s), -60.0);
    }
  }
}

}  // namespace
}  // namespace kovtan::testing
