// Videos drawn frame by frame with OpenCV and encoded by ffmpeg's libx264 at test time, so the target's true
// corners on every frame are known. Cached in the build folder by name.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/fd.h"
#include "common/process.h"
#include "support/test_paths.h"

namespace kovtan::trackpro::testing {

// Encodes `count` frames of `draw(i)` (8-bit BGR, all one size) at `rate` ("25", "30000/1001") into
// <build>/test_media/<name>.mp4 unless it is there already; returns the path.
inline std::string drawn_video(const std::string& name, int count, const std::string& rate,
                               const std::function<cv::Mat(int)>& draw, const std::vector<std::string>& extra = {}) {
  const std::filesystem::path dir = std::filesystem::path(kovtan::testing::binary_dir()) / "test_media";
  std::filesystem::create_directories(dir);
  const std::filesystem::path out = dir / (name + ".mp4");
  if (std::filesystem::exists(out)) return out.string();
  const cv::Mat first = draw(0);
  const std::filesystem::path tmp = dir / (name + ".tmp." + std::to_string(::getpid()) + ".mp4");
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo",
                                   "-pix_fmt", "bgr24", "-s", std::to_string(first.cols) + "x" + std::to_string(first.rows),
                                   "-r", rate, "-i", "-", "-c:v", "libx264", "-preset", "veryfast", "-crf", "16",
                                   "-pix_fmt", "yuv420p",
                                   // libx264's output depends on its thread count, which follows the machine's
                                   // cores: one thread gives every machine the same frames to track.
                                   "-threads", "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(tmp.string());
  process::LaunchOptions opts;
  opts.in = process::Stdio::Pipe;
  opts.out = process::Stdio::Null;
  opts.err = process::Stdio::Pipe;
  auto child = process::launch(args, opts);
  for (int i = 0; i < count; ++i) {
    const cv::Mat f = i == 0 ? first : draw(i);
    const std::size_t size = f.total() * f.elemSize();
    if (write_all(child->stdin_fd(), f.data, size) != 0) throw std::runtime_error("ffmpeg stopped reading frames");
  }
  child->close_stdin();
  const auto result = child->communicate();
  if (*child->returncode() != 0) throw std::runtime_error("encoding a drawn video failed: " + result.err);
  std::filesystem::rename(tmp, out);
  return out.string();
}

}  // namespace kovtan::trackpro::testing
