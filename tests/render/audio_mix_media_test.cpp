// The audio step of a render on real media without audio tracks: the base video's own sound, re-encoded when
// the quality asks.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/errors.h"
#include "common/fsutil.h"
#include "render/audio_mix.h"
#include "support/fake_media.h"
#include "support/media_fixtures.h"

namespace kovtan::timeline_render {
namespace {
namespace fs = std::filesystem;
using timeline::Clip;
using timeline::Timeline;
using timeline::Track;

class AudioMixTest : public ::testing::Test {
 protected:
  void SetUp() override { temp_ = fsutil::make_private_dir(fsutil::temp_dir(), "audio_mix_test_"); }
  void TearDown() override { fsutil::remove_tree(temp_); }
  std::string temp_;
  testing::NoDocuments db_;
  const std::string base_ = testing::media_fixture("testsrc2_2s_320x240_30.mp4");
};

TEST_F(AudioMixTest, WithoutAudioTracksTheQualitySettingsDecideTheFile) {
  struct Case {
    const char* what;
    Json bitrate, sample_rate;
    bool retagged;
    int expected_rate;  // 0: the source's own
  };
  const Case cases[] = {
      {"no settings: the base video itself", nullptr, nullptr, false, 0},
      {"a bit rate", "96k", nullptr, true, 0},
      {"a sample rate", nullptr, 44100, true, 44100},
      {"both", "64k", 22050, true, 22050},
      {"present but empty still re-encodes", "", 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(fs::path(temp_) / "audio_retagged.mp4");
    Timeline tl;
    tl.tracks.push_back(Track{.kind = "audio", .hidden = true, .clips = {Clip{}}});  // hidden: takes no part
    const std::string out = _mix_audio_tracks(tl, temp_, base_, "/nowhere/out.mp4", db_, c.bitrate, c.sample_rate);
    if (!c.retagged) {
      EXPECT_EQ(out, base_);
      EXPECT_FALSE(fs::exists(fs::path(temp_) / "audio_retagged.mp4"));
      continue;
    }
    EXPECT_EQ(out, (fs::path(temp_) / "audio_retagged.mp4").string());
    testing::ProbeInfo info = testing::probe(out);
    EXPECT_EQ(info.acodec, "aac");
    EXPECT_EQ(info.vcodec, "h264");
    EXPECT_EQ(info.sample_rate, c.expected_rate ? c.expected_rate : testing::probe(base_).sample_rate);
    EXPECT_NEAR(info.duration_s, 2.0, 0.1);
  }
}

TEST_F(AudioMixTest, AFailedReencodeEndsWithARenderError) {
  try {
    _mix_audio_tracks(Timeline{}, temp_, (fs::path(temp_) / "missing.mp4").string(), "/nowhere/out.mp4", db_, "96k");
    FAIL() << "re-encoded a missing file";
  } catch (const RenderError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Audio quality re-encode failed: ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(fs::exists(fs::path(temp_) / "audio_retagged.mp4"));
}

}  // namespace
}  // namespace kovtan::timeline_render
