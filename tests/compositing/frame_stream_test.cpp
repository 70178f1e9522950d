#include "compositing/frame_stream.h"

#include <gtest/gtest.h>

namespace kovtan::compositing {
namespace {

TEST(FrameExtractionArgs, StillAndVideoColumns) {
  using A = std::vector<std::string>;
  struct Case {
    bool is_image;
    double fps, duration, in_point;
    A expected;
  } cases[] = {
      {true, 25.0, 2.0, 3.5,
       {"ffmpeg", "-y", "-loglevel", "error", "-loop", "1", "-i", "/m/a.png", "-t", "2.0", "-r", "25.0", "-s", "64x48",
        "-f", "rawvideo", "-pix_fmt", "rgba", "-"}},
      {false, 30000.0 / 1001.0, 2.5, 0.0,
       {"ffmpeg", "-y", "-loglevel", "error", "-ss", "0.0", "-i", "/m/a.png", "-t", "2.5", "-r", "29.97002997002997",
        "-s", "64x48", "-f", "rawvideo", "-pix_fmt", "rgba", "-"}},
  };
  for (const auto& c : cases) {
    A args = frame_extraction_args("/m/a.png", c.fps, c.duration, 64, 48, c.is_image, c.in_point);
    EXPECT_EQ(args.size(), 19u);
    EXPECT_EQ(args, c.expected);
  }
}

}  // namespace
}  // namespace kovtan::compositing
