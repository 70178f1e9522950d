// Fit and pad filter texts, and which source names make the flatten step probe at all.
#include "render/fit_filters.h"

#include <gtest/gtest.h>

#include "support/fake_tools.h"

namespace kovtan::timeline_render {
namespace {

using Texts = std::vector<std::string>;

TEST(FitFilters, FitAndPadTexts) {
  // The fit works on the display aspect (`dar`), so the commas of its expressions are escaped for the chain.
  const std::string fit = "scale=w=min(1920\\,round(1080*dar)):h=min(1080\\,round(1920/dar))";
  EXPECT_EQ(_frame_fit_filters(1920, 1080, false), (Texts{fit, "pad=1920:1080:(ow-iw)/2:(oh-ih)/2", "setsar=1"}));
  EXPECT_EQ(_frame_fit_filters(1920, 1080, true), (Texts{fit, "setsar=1"}));
  // Odd sizes are written as given; the driver chooses sizes.
  EXPECT_EQ(_frame_fit_filters(641, 359, false)[1], "pad=641:359:(ow-iw)/2:(oh-ih)/2");
  EXPECT_EQ(_alpha_pad_filters(1280, 720), (Texts{"format=rgba", "pad=1280:720:(ow-iw)/2:(oh-ih)/2:color=black@0"}));
  for (const Texts& texts : {_frame_fit_filters(7, 9, false), _alpha_pad_filters(7, 9)}) {
    for (const std::string& text : texts) {
      for (std::size_t at = text.find(','); at != std::string::npos; at = text.find(',', at + 1)) {
        EXPECT_EQ(text[at - 1], '\\') << text;
      }
    }
  }
}

TEST(FitFilters, NamesThatAreNotWebmAreNeverProbed) {
  testing::LaunchRecorder launches;
  for (const char* name : {"clip.webm.mp4", "clip.mov", "https://cdn.example/v.mp4?name=a.webm", "webm", ""}) {
    const FlattenAlpha result = _flatten_alpha_args(name);
    EXPECT_TRUE(result.decoder_args.empty()) << name;
    EXPECT_TRUE(result.filters.empty()) << name;
  }
  EXPECT_EQ(launches.count(), 0u);
}

}  // namespace
}  // namespace kovtan::timeline_render
