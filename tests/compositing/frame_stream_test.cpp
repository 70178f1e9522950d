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

TEST(FrameExtractionArgs, AVideoLayerKeepsItsFrameTimesAndIsConformedToTheGrid) {
  EXPECT_EQ(frame_extraction_args("/m/a.mp4", 30.0, 1.5, 64, 48, false, 0.0, 0.01),
            (std::vector<std::string>{"ffmpeg", "-y", "-loglevel", "error", "-seek_timestamp", "1", "-ss", "0.0", "-i",
                                      "/m/a.mp4", "-t", "1.5", "-vf",
                                      "settb=AVTB,setpts=PTS-(0.01)/TB,tpad=stop_mode=clone:stop=1,fps=30.0:"
                                      "start_time=0:round=up",
                                      "-s", "64x48", "-f", "rawvideo", "-pix_fmt", "rgba", "-"}));
  // A still is one picture on every frame: it has no frame times to keep.
  EXPECT_EQ(frame_extraction_args("/m/a.png", 25.0, 2.0, 64, 48, true, 0.0, 0.02),
            frame_extraction_args("/m/a.png", 25.0, 2.0, 64, 48, true, 0.0));
}

}  // namespace
}  // namespace kovtan::compositing
