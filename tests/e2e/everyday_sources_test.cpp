// The kinds of media people actually have, rendered by the real engine against the loopback service: phone
// clips whose sound stops early, and the failures' messages. Every figure is read back from the delivered
// file with ffmpeg.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/audio_measure.h"
#include "support/media_fixtures.h"
#include "support/render_job_harness.h"

namespace kovtan::testing {
namespace {

namespace fs = std::filesystem;

// A 4 s 320x240 picture whose 440 Hz tone stops after the first second, as a phone clip's sound may.
std::string sound_stops_early() {
  return custom_media_fixture("sound_first_second_4s.mp4",
                              {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=4", "-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=48000:duration=1", "-c:v", "libx264", "-preset",
                               "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"});
}

class EverydaySources : public RenderJobHarness {};

TEST_F(EverydaySources, AClipOverARangeWithoutSoundRendersSilenceInItsSlot) {
  // The first clip takes the second of sound, the next one a range after the sound has stopped: at constant
  // speed, at double speed and along a speed curve.
  struct Case {
    const char* what;
    Json extra;
    double slot_s;
  } cases[] = {
      {"constant speed", Json::object(), 2.0},
      {"double speed", {{"speed", 2.0}}, 1.0},
      {"a speed curve", {{"speed_curve", Json::array({{{"t_s", 0}, {"speed", 1}}, {{"t_s", 2}, {"speed", 1}}})}}, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json clips = Json::array({clip("loud", "phone", 0.0, 1.0, 0.0), clip("quiet", "phone", 2.0, 4.0, 1.0, c.extra)});

    const EngineRun out = run(request(payload_with_sources(timeline_of(clips), {{"phone", sound_stops_early()}})));

    ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
    EXPECT_EQ(out.events().back()["event"], "done");
    const ProbeInfo info = probe(output_.string());
    EXPECT_EQ(info.frames, static_cast<int>(30 * (1.0 + c.slot_s)));
    ASSERT_TRUE(info.has_audio);
    const std::vector<float> samples = decoded_samples(output_.string());
    EXPECT_GT(window_rms_db(samples, 0.1, 0.9), -30.0) << "the first clip's tone is missing";
    EXPECT_LT(window_rms_db(samples, 1.1, 1.0 + c.slot_s - 0.05), -80.0) << "the slot without sound is not silent";
    EXPECT_TRUE(work_folders().empty());
  }
}

}  // namespace
}  // namespace kovtan::testing
