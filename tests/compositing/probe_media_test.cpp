#include <fstream>

#include <gtest/gtest.h>

#include "common/fsutil.h"
#include "compositing/compositor_tables.h"
#include "support/media_fixtures.h"

namespace kovtan::compositing {
namespace {

TEST(Probe, StillsVideosAudioAndUnreadableFiles) {
  const std::string gif = testing::custom_media_fixture(
      "moving_0.5s_32x16.gif", {"-f", "lavfi", "-i", "testsrc2=size=32x16:rate=10:duration=0.5"});
  struct Case {
    std::string path;
    bool is_image;
    bool has_duration;
    bool has_size;
  } cases[] = {
      {testing::media_fixture("still_320x240.png"), true, false, true},
      {gif, false, true, true},
      {testing::media_fixture("testsrc2_2s_320x240_30.mp4"), false, true, true},
      {testing::media_fixture("sine_440_2s_48k.wav"), false, true, false},
  };
  for (const auto& c : cases) {
    auto p = _probe(c.path);
    ASSERT_TRUE(p.has_value()) << c.path;
    EXPECT_EQ(p->is_image, c.is_image) << c.path;
    EXPECT_EQ(p->duration.has_value(), c.has_duration) << c.path;
    EXPECT_EQ(p->width.has_value(), c.has_size) << c.path;
    EXPECT_EQ(p->height.has_value(), c.has_size) << c.path;
  }
  auto video = _probe(testing::media_fixture("testsrc2_2s_320x240_30.mp4"));
  EXPECT_NEAR(*video->duration, 2.0, 0.05);
  EXPECT_EQ(*video->width, 320);
  EXPECT_EQ(video->fps, 30.0);
  EXPECT_EQ(video->rate, (tools::FrameRate{30, 1}));

  const std::string dir = fsutil::make_private_dir(fsutil::temp_dir(), "probe_");
  std::ofstream(dir + "/notes.mp4") << "plain text";
  EXPECT_EQ(_probe(dir + "/notes.mp4"), std::nullopt);
  EXPECT_EQ(_probe(dir + "/missing.mp4"), std::nullopt);
  fsutil::remove_tree(dir);
}

}  // namespace
}  // namespace kovtan::compositing
