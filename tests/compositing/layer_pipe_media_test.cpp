#include "compositing/layer_pipe.h"

#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "common/fsutil.h"
#include "common/process.h"

namespace kovtan::compositing {
namespace {

// Raw RGBA frames of 16x8 whose every byte is the frame number.
std::vector<FrameBytes> numbered_frames(int count, int w = 16, int h = 8) {
  std::vector<FrameBytes> out;
  for (int i = 0; i < count; ++i) out.push_back(std::make_shared<const std::string>(w * h * 4, char(i)));
  return out;
}

TEST(LayerPipeWithFfmpeg, FfmpegReadsEveryFrame) {
  const std::string dir = fsutil::make_private_dir(fsutil::temp_dir(), "layer_pipe_media_");
  auto [path, writer] = _layer_pipe(dir, 0);
  auto frames = numbered_frames(5);
  auto done = std::async(std::launch::async, [w = writer, &frames] { w->write(frames); });
  auto r = process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgba", "-s",
                         "16x8", "-framerate", "10.0", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgba", "-"},
                        120.0);
  done.get();
  ASSERT_EQ(r.returncode, 0) << r.err;
  std::string expected;
  for (const auto& f : frames) expected += *f;
  EXPECT_EQ(r.out, expected);
  fsutil::remove_tree(dir);
}

TEST(LayerPipeWithFfmpeg, AReaderClosingEarlyGivesBrokenPipeAndTheProcessLives) {
  const std::string dir = fsutil::make_private_dir(fsutil::temp_dir(), "layer_pipe_media_");
  auto [path, writer] = _layer_pipe(dir, 0);
  auto frames = numbered_frames(400, 64, 64);  // 6.5 MB: far beyond what the pipe buffers
  auto done = std::async(std::launch::async, [w = writer, &frames] { w->write(frames); });
  auto r = process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgba", "-s",
                         "64x64", "-framerate", "10.0", "-i", path, "-frames:v", "1", "-f", "null", "-"},
                        120.0);
  EXPECT_EQ(r.returncode, 0) << r.err;
  EXPECT_THROW(done.get(), BrokenPipeError);
  // Still here: SIGPIPE did not end the test process.
  EXPECT_GT(::getpid(), 0);
  fsutil::remove_tree(dir);
}

}  // namespace
}  // namespace kovtan::compositing
