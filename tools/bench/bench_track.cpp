// The tracking benchmark: a 10 s 1280x720 30 fps clip of a textured square moving over a smooth background,
// drawn and encoded at run time, then (1) decoded by the frame source alone, front to back, and (2) tracked
// forward by run_track_job in "transform" mode. Prints frames per second of each.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include "common/process.h"
#include "tracking/frame_source.h"
#include "tracking/textured_scene.h"
#include "tracking/track_job.h"

namespace {

constexpr int kW = 1280, kH = 720, kFrames = 300, kSide = 200;

cv::Mat placement(int i) {
  const double u = static_cast<double>(i) / kFrames;
  return kovtan::trackpro::testing::placement(kSide, {300 + 680 * u, 250 + 220 * std::sin(u * CV_PI)},
                                              -20.0 + 40.0 * u, 0.9 + 0.3 * u);
}

std::string make_clip(const std::string& dir) {
  const std::string path = dir + "/bench_track_1280x720_30.mp4";
  if (std::filesystem::exists(path)) return path;
  const cv::Mat bg = kovtan::trackpro::testing::smooth_background(kW, kH);
  const cv::Mat tex = kovtan::trackpro::testing::cell_texture(kSide, 7);
  kovtan::process::LaunchOptions opts;
  opts.in = kovtan::process::Stdio::Pipe;
  opts.out = kovtan::process::Stdio::Null;
  opts.err = kovtan::process::Stdio::Inherit;
  auto child = kovtan::process::launch({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo",
                                        "-pix_fmt", "bgr24", "-s", "1280x720", "-r", "30", "-i", "-", "-c:v",
                                        "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", path},
                                       opts);
  for (int i = 0; i < kFrames; ++i) {
    cv::Mat f = bg.clone();
    cv::warpAffine(tex, f, placement(i), f.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
    const std::size_t size = f.total() * f.elemSize();
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::write(child->stdin_fd(), f.data + done, size - done);
      if (n <= 0) throw std::runtime_error("ffmpeg stopped reading");
      done += static_cast<std::size_t>(n);
    }
  }
  child->close_stdin();
  if (child->wait() != 0) throw std::runtime_error("encoding the benchmark clip failed");
  return path;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  kovtan::process::ignore_sigpipe();
  const std::string dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  const std::string clip = make_clip(dir);

  auto t0 = std::chrono::steady_clock::now();
  kovtan::trackpro::FrameSource src(clip);
  long long frames = 0;
  for (long long i = 0; !src.color(i).empty(); ++i) ++frames;
  const double decode_s = seconds_since(t0);
  std::printf("frame source: %lld frames at %dx%d in %.2f s = %.1f fps\n", frames, src.width, src.height, decode_s,
              frames / decode_s);

  // The seed box: the bounding box of the (slightly turned) square on frame 0.
  const auto box = kovtan::trackpro::_bounding_box(kovtan::trackpro::testing::placed_quad(kSide, placement(0)));
  const kovtan::Json spec = {{"seed_box_norm", {box[0] / kW, box[1] / kH, box[2] / kW, box[3] / kH}},
                             {"seed_frame_idx", 0},
                             {"direction", "forward"}, {"mode", "transform"}, {"reacquire", false}};
  t0 = std::chrono::steady_clock::now();
  const kovtan::Json result = kovtan::trackpro::run_track_job(clip, spec);
  const double track_s = seconds_since(t0);
  std::size_t tracked = 0;
  for (const auto& seg : result["samples_by_segment"]) tracked += seg.size();
  std::printf("run_track_job (transform, forward): %zu samples of %d frames in %.2f s = %.1f fps\n", tracked, kFrames,
              track_s, kFrames / track_s);
  return 0;
}
