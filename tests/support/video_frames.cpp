#include "support/video_frames.h"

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

}  // namespace kovtan::testing
