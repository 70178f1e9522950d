#include "support/video_frames.h"

#include <cstddef>
#include <stdexcept>

#include "common/process.h"

namespace kovtan::testing {

std::vector<unsigned char> video_frame_rgb(const std::string& path, int index) {
  auto r = process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path, "-vf",
                         "select=eq(n\\," + std::to_string(index) + ")", "-frames:v", "1", "-f", "rawvideo",
                         "-pix_fmt", "rgb24", "-"},
                        120.0);
  if (r.returncode != 0 || r.out.empty()) {
    throw std::runtime_error("cannot read frame " + std::to_string(index) + " of " + path + ": " + r.err);
  }
  return std::vector<unsigned char>(r.out.begin(), r.out.end());
}

std::vector<std::vector<unsigned char>> video_frames_rgb(const std::string& path, int width, int height) {
  auto r = process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path, "-f", "rawvideo", "-pix_fmt",
                         "rgb24", "-"},
                        120.0);
  if (r.returncode != 0) throw std::runtime_error("cannot decode " + path + ": " + r.err);
  const std::size_t size = static_cast<std::size_t>(width) * height * 3;
  std::vector<std::vector<unsigned char>> frames;
  for (std::size_t off = 0; size > 0 && off + size <= r.out.size(); off += size) {
    frames.emplace_back(r.out.begin() + static_cast<std::ptrdiff_t>(off),
                        r.out.begin() + static_cast<std::ptrdiff_t>(off + size));
  }
  return frames;
}

}  // namespace kovtan::testing
