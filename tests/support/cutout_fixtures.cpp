#include "support/cutout_fixtures.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "common/process.h"
#include "support/build_cache.h"
#include "support/media_fixtures.h"
#include "support/tiny_models.h"

namespace kovtan::testing {

namespace fs = std::filesystem;

std::string two_red_squares_video() {
  return custom_media_fixture(
      "two_red_squares_2s_640x360_30.mp4",
      {"-f", "lavfi", "-i", "color=c=blue:s=640x360:r=30:d=2", "-vf",
       "drawbox=x=92:y=132:w=96:h=96:color=red:t=fill,drawbox=x=432:y=132:w=96:h=96:color=red:t=fill", "-c:v",
       "libx264", "-pix_fmt", "yuv420p", "-crf", "12"});
}

std::string red_square_front_indexed_video() {
  return custom_media_fixture(
      "red_square_4s_320x180_30_faststart.mp4",
      {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=4", "-vf", "drawbox=x='20+t*40':y=50:w=80:h=80:color=red:t=fill",
       "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-movflags", "+faststart"});
}

std::string red_square_half_file() {
  const std::string whole = red_square_front_indexed_video();
  const std::string half = whole + ".half.mp4";
  if (!fs::exists(half)) {
    // Written beside and renamed into place, so that test processes running at once never see a part.
    const std::string part = half + "." + std::to_string(::getpid());
    fs::copy_file(whole, part, fs::copy_options::overwrite_existing);
    fs::resize_file(part, fs::file_size(whole) / 2);
    fs::rename(part, half);
  }
  return half;
}

std::string cutout_models_dir() {
  const std::string seg = tiny_model("segmenter_red"), det = tiny_model("detector_grid");
  const fs::path dir = fs::path(seg).parent_path().parent_path() / ("cutout-models-" + recipe_key({seg, det}));
  const fs::path seg_file = dir / "person_segmenter.onnx", det_file = dir / "person_detector.onnx";
  if (!fs::exists(seg_file) || !fs::exists(det_file)) {
    fs::create_directories(dir);
    for (const auto& [from, to] : {std::pair{seg, seg_file}, std::pair{det, det_file}}) {
      const fs::path tmp = to.string() + ".tmp" + std::to_string(::getpid());
      fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
      fs::rename(tmp, to);
    }
  }
  return dir.string();
}

std::vector<std::string> vp9_rgba_frames(const std::string& path, int width, int height) {
  const process::RunResult r = process::run({"ffmpeg", "-nostdin", "-v", "error", "-c:v", "libvpx-vp9", "-i", path,
                                             "-f", "rawvideo", "-pix_fmt", "rgba", "-"},
                                            120);
  if (r.returncode != 0) throw std::runtime_error("ffmpeg could not read " + path + ": " + r.err);
  const std::size_t frame_size = static_cast<std::size_t>(width) * height * 4;
  std::vector<std::string> frames;
  for (std::size_t at = 0; at + frame_size <= r.out.size(); at += frame_size) frames.push_back(r.out.substr(at, frame_size));
  return frames;
}

}  // namespace kovtan::testing
