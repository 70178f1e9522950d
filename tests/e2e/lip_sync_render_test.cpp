// Lip sync through real renders: a source whose flashes each come with a beep at the same instant is cut
// into many clips, and in the delivered file every flash's frame and its beep's first sample must still
// meet, cut after cut, to the end of a minute's timeline.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/audio_measure.h"
#include "support/flash_beep.h"
#include "support/media_fixtures.h"
#include "support/render_job_harness.h"

namespace kovtan::testing {
namespace {

namespace fs = std::filesystem;

class LipSyncRender : public RenderJobHarness {};

TEST_F(LipSyncRender, EveryCutKeepsItsFlashAndBeepTogetherOverAMinute) {
  const struct {
    std::string name;
    std::string source_rate;  // as ffmpeg reads it
    double source_fps;
    Json timeline_fps;
    int clip_frames;    // 1.5 s of the timeline
    int period_frames;  // a flash every 2 s of the source
  } cases[] = {
      {"25 fps sources on a 24 fps timeline", "25", 25.0, 24, 36, 50},
      {"29.97 fps sources on a 29.97 fps timeline", "30000/1001", 30000.0 / 1001, 29.97, 45, 60},
  };
  constexpr int kClips = 40, kFirstFlash = 12;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = flash_beep_fixture(c.source_rate, 8 * c.period_frames, c.period_frames, kFirstFlash);
    const double fps = c.timeline_fps.get<double>();
    // Clip k shows one of the source's flashes (the second to the eighth) about `at` frames after its own
    // start; its in point falls at a different place between two source frames from one clip to the next.
    Json clips = Json::array();
    std::vector<double> expected_s;  // where each flash and its beep belong on the timeline
    for (int k = 0; k < kClips; ++k) {
      const int at = 2 + (k * 7) % 31;
      const double flash_s = (kFirstFlash + (1 + k % 7) * c.period_frames) / c.source_fps;
      const double in_s = flash_s - at / fps + (k % 5) * 0.2 / c.source_fps;
      const int start = k * c.clip_frames;
      clips.push_back(clip("k" + std::to_string(k), "flashes", in_s, in_s + c.clip_frames / fps, start / fps));
      expected_s.push_back(start / fps + flash_s - in_s);
    }
    const Json timeline = {{"_id", "tl_sync"}, {"width", 320}, {"height", 180}, {"fps", c.timeline_fps},
                           {"tracks", Json::array({{{"id", "t1"}, {"kind", "video"}, {"index", 0}, {"clips", clips}}})}};
    const EngineRun out = run(request(payload_with_sources(timeline, {{"flashes", source}})), 600);
    ASSERT_EQ(out.exit_code, 0) << out.out << out.err;

    const std::vector<int> flashes = flash_frames(output_.string());
    const std::vector<long> beeps = beep_onsets(output_.string());
    ASSERT_EQ(flashes.size(), static_cast<std::size_t>(kClips));
    ASSERT_EQ(beeps.size(), static_cast<std::size_t>(kClips));
    for (int k = 0; k < kClips; ++k) {
      SCOPED_TRACE("clip " + std::to_string(k));
      const double picture_s = flashes[k] / fps;
      const double sound_s = static_cast<double>(beeps[k]) / kMeasureRate;
      // The sound lands where the timeline puts it, to the sample; the picture on the frame whose middle
      // shows the flash, so never more than half a frame from the sound.
      EXPECT_NEAR(sound_s, expected_s[k], 0.002);
      EXPECT_EQ(flashes[k], static_cast<int>(std::ceil(expected_s[k] * fps - 0.5)));
      EXPECT_LE(std::fabs(sound_s - picture_s), 0.5 / fps) << "flash at " << picture_s << " s, beep at " << sound_s;
    }
    fs::remove(output_);
  }
}

}  // namespace
}  // namespace kovtan::testing
