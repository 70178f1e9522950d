// The alpha probe against real WebM files made by ffmpeg (VP9 and VP8 with alpha, VP9 without), names and
// URLs that count as WebM, and how the probe reads ffprobe's lines.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/fsutil.h"
#include "media_tools/video_info.h"
#include "render/fit_filters.h"
#include "support/fake_tools.h"
#include "support/media_fixtures.h"

namespace kovtan::timeline_render {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

std::string webm(const std::string& name, const std::string& codec, bool alpha) {
  Args args{"-f",
            "lavfi",
            "-i",
            "testsrc2=size=160x120:rate=10:duration=0.5,format=yuva420p,"
            "geq=lum='lum(X,Y)':cb='cb(X,Y)':cr='cr(X,Y)':a='if(lt(X,W/2),0,255)'",
            "-c:v",
            codec,
            "-pix_fmt",
            alpha ? "yuva420p" : "yuv420p",
            "-deadline",
            "realtime",
            "-cpu-used",
            "8"};
  if (codec == "libvpx") args.insert(args.end(), {"-auto-alt-ref", "0"});
  return testing::custom_media_fixture(name, args);
}

TEST(FitFiltersMedia, AlphaProbeOnRealFiles) {
  const struct {
    std::string path;
    Args decoder;
  } cases[] = {
      {webm("vp9_alpha_half.webm", "libvpx-vp9", true), {"-c:v", "libvpx-vp9"}},
      {webm("vp8_alpha_half.webm", "libvpx", true), {"-c:v", "libvpx"}},
      {webm("vp9_opaque.webm", "libvpx-vp9", false), {}},
      {testing::media_fixture("alpha_1s_320x240.mov"), {}},
      {"/nonexistent/clip.webm", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_alpha_decoder_args(c.path), c.decoder) << c.path;
    const FlattenAlpha flatten = _flatten_alpha_args(c.path);
    const bool is_webm = c.path.ends_with(".webm");
    EXPECT_EQ(flatten.decoder_args, is_webm ? c.decoder : Args{}) << c.path;
    const Args filters = is_webm && !c.decoder.empty() ? Args{"format=gbrap", "premultiply=inplace=1"} : Args{};
    EXPECT_EQ(flatten.filters, filters) << c.path;
  }
}

TEST(FitFiltersMedia, WebmNamesAreProbedAsGiven) {
  const std::string dir = fsutil::make_private_dir(::testing::TempDir(), "fit_filters_media_");
  const std::string upper = dir + "/CLIP.WEBM";
  fs::copy_file(webm("vp9_alpha_half.webm", "libvpx-vp9", true), upper);
  const std::string url = "file:" + dir + "/clip.webm?X-Signature=abc";
  testing::LaunchRecorder launches;
  EXPECT_EQ(_flatten_alpha_args(upper).decoder_args, (Args{"-c:v", "libvpx-vp9"}));
  EXPECT_TRUE(_flatten_alpha_args(url).decoder_args.empty());
  ASSERT_EQ(launches.count(), 2u);
  EXPECT_EQ(launches.commands()[0].back(), upper);
  EXPECT_EQ(launches.commands()[1].back(), url) << "the query string goes to ffprobe whole";
  EXPECT_EQ(launches.commands()[0], (Args{"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "stream=codec_name:stream_tags=alpha_mode", "-of", "default=nw=1", upper}));
  fsutil::remove_tree(dir);
}

TEST(FitFiltersMedia, StillsFlattenOnlyWhenTheirPixelsCanBeTransparent) {
  const auto still = [](const std::string& name, const std::string& filters) {
    return testing::custom_media_fixture(name, {"-f", "lavfi", "-i", "testsrc2=size=64x48", "-vf", filters,
                                                "-frames:v", "1"});
  };
  const Args over_black{"format=gbrap", "premultiply=inplace=1"};
  const struct {
    std::string path;
    Args filters;
  } cases[] = {
      {still("rgba_64x48.png", "format=rgba"), over_black},
      {still("grey_alpha_64x48.png", "format=ya8"), over_black},
      {still("palette_64x48.gif", "format=rgb24"), over_black},
      {still("rgb_64x48.png", "format=rgb24"), {}},
      {still("photo_64x48.jpg", "format=yuvj420p"), {}},
      {"/nonexistent/still.png", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_flatten_still_alpha_filters(tools::probed_pixel_format(c.path)), c.filters) << c.path;
  }
}

// ffprobe's answer replaced by a fixed text (printed by the shell), to read every form of its lines.
TEST(FitFiltersMedia, ProbeOutputIsReadCaseBlind) {
  const struct {
    const char* printed;
    int exit_code;
    Args decoder;
  } cases[] = {
      {"codec_name=vp9\nTAG:ALPHA_MODE=1\n", 0, {"-c:v", "libvpx-vp9"}},
      {"codec_name=VP8\ntag:Alpha_Mode=1\n", 0, {"-c:v", "libvpx"}},
      {"codec_name=vp9\nTAG:alpha_mode=1\n", 1, {"-c:v", "libvpx-vp9"}},
      {"codec_name=vp9\nTAG:alpha_mode=0\n", 0, {}},
      {"codec_name=h264\nTAG:alpha_mode=1\n", 0, {}},
      {"", 0, {}},
  };
  for (const auto& c : cases) {
    testing::ScopedLauncher answer([&](std::vector<std::string>, process::LaunchOptions opts) {
      return process::plain_launcher()(
          {"sh", "-c", "printf '%s' \"$1\"; exit $2", "sh", c.printed, std::to_string(c.exit_code)}, opts);
    });
    EXPECT_EQ(_alpha_decoder_args("/media/any.webm"), c.decoder) << c.printed;
  }
}

}  // namespace
}  // namespace kovtan::timeline_render
