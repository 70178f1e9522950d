// The alpha probe on real files made by ffmpeg, and the layer decision that relies on it for QuickTime assets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "capsule/capsule_runtime.h"
#include "common/fsutil.h"
#include "common/services.h"
#include "render/asset_kind.h"
#include "support/media_fixtures.h"

namespace kovtan::timeline_render {
namespace {

std::string vp9_alpha_webm() {
  return testing::custom_media_fixture(
      "vp9_alpha_1s_64x64.webm", {"-f", "lavfi", "-i", "color=c=red@0.5:s=64x64:d=1,format=yuva420p", "-c:v",
                                  "libvpx-vp9", "-pix_fmt", "yuva420p", "-auto-alt-ref", "0"});
}

std::string vp9_opaque_webm() {
  return testing::custom_media_fixture("vp9_opaque_1s_64x64.webm",
                                       {"-f", "lavfi", "-i", "testsrc2=s=64x64:d=1", "-c:v", "libvpx-vp9"});
}

std::string rgba_png() {
  return testing::custom_media_fixture("rgba_64x64.png",
                                       {"-f", "lavfi", "-i", "color=c=blue@0.3:s=64x64,format=rgba", "-frames:v", "1"});
}

TEST(SourceHasAlphaTest, RealFilesTellTheirAlpha) {
  struct Case {
    const char* what;
    std::string path;
    bool alpha;
  };
  const std::vector<Case> cases = {
      {"QuickTime Animation argb", testing::media_fixture("alpha_1s_320x240.mov"), true},
      {"VP9 WebM with an alpha plane", vp9_alpha_webm(), true},
      {"PNG with alpha", rgba_png(), true},
      {"H.264 MP4", testing::media_fixture("testsrc2_2s_320x240_30.mp4"), false},
      {"VP9 WebM without alpha", vp9_opaque_webm(), false},
      {"audio only", testing::media_fixture("sine_440_2s_48k.wav"), false},
      {"no such file", "/nonexistent/clip.mov", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(_source_has_alpha(c.path), c.alpha);
  }
}

TEST(SourceHasAlphaTest, AMissingFfprobeMeansNoAlpha) {
  const std::string alpha_mov = testing::media_fixture("alpha_1s_320x240.mov");
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent-bin", 1);
  bool alpha = _source_has_alpha(alpha_mov);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(alpha);
}

TEST(LayerPreserveAlphaMediaTest, TheProbeDecidesForAQuickTimeAssetGivenItsFile) {
  services::reset();
  const std::string work = fsutil::make_private_dir(fsutil::temp_dir(), "asset_kind_media_test");
  capsule_runtime::install(Json{{"timeline", {{"_id", "tl1"}, {"tracks", Json::array()}}},
                                {"docs", {{"assets", {{"mov", {{"stored_path", "take.MOV"}}}}}}}},
                           work);
  auto db = services::get_sync_db();
  const timeline::Clip clip{.source_asset_id = "mov"};
  const std::string alpha_mov = testing::media_fixture("alpha_1s_320x240.mov");
  EXPECT_TRUE(_layer_preserve_alpha(*db, clip, alpha_mov));
  EXPECT_FALSE(_layer_preserve_alpha(*db, clip, testing::media_fixture("testsrc2_2s_320x240_30.mp4")));
  EXPECT_FALSE(_layer_preserve_alpha(*db, clip)) << "without the file only the document speaks";
  services::reset();
  fsutil::remove_tree(work);
}

}  // namespace
}  // namespace kovtan::timeline_render
