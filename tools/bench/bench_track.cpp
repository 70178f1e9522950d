// The tracking benchmark: a 10 s 1280x720 30 fps clip of a textured square moving over a smooth background,
// drawn and encoded at run time, then (1) decoded by the frame source alone, front to back, beside its peer,
// one ffmpeg decoder delivering the same frames through a pipe, and (2) tracked forward by run_track_job in
// "transform" mode, beside a plain decode of the clip (ffmpeg to the null muxer). Prints frames per second
// of each and the ratios.
// Usage: kovtan-bench-track [DIR] [source|decoder|transform|decode]   (one part only, for timing from outside)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include "common/fd.h"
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
    if (kovtan::write_all(child->stdin_fd(), f.data, size) != 0) throw std::runtime_error("ffmpeg stopped reading");
  }
  child->close_stdin();
  if (child->wait() != 0) throw std::runtime_error("encoding the benchmark clip failed");
  return path;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Frames per second of the frame source reading the clip front to back.
double frame_source_fps(const std::string& clip, int* w, int* h) {
  const auto t0 = std::chrono::steady_clock::now();
  kovtan::trackpro::FrameSource src(clip);
  long long frames = 0;
  for (long long i = 0; !src.color(i).empty(); ++i) ++frames;
  *w = src.width;
  *h = src.height;
  return frames / seconds_since(t0);
}

// Frames per second of one ffmpeg decoder giving the same frames as the frame source (scaled by the decoder,
// raw BGR), read through a pipe into one reused buffer.
double decoder_fps(const std::string& clip, int w, int h) {
  const auto t0 = std::chrono::steady_clock::now();
  kovtan::process::LaunchOptions opts;
  opts.out = kovtan::process::Stdio::Pipe;
  opts.err = kovtan::process::Stdio::Inherit;
  auto child = kovtan::process::launch({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", clip, "-vf",
                                        "scale=" + std::to_string(w) + ":" + std::to_string(h), "-f", "rawvideo",
                                        "-pix_fmt", "bgr24", "-"},
                                       opts);
#ifdef F_SETPIPE_SZ
  ::fcntl(child->stdout_fd(), F_SETPIPE_SZ, 1 << 20);  // the pipe the frame source reads through
#endif
  std::vector<unsigned char> frame(static_cast<std::size_t>(w) * h * 3);
  long long frames = 0;
  for (std::size_t got = 0;;) {
    const ssize_t n = ::read(child->stdout_fd(), frame.data() + got, frame.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == frame.size()) {
      ++frames;
      got = 0;
    }
  }
  child->wait();
  return frames / seconds_since(t0);
}

// Frames per second of run_track_job following the square forward in "transform" mode.
double transform_fps(const std::string& clip) {
  // The seed box: the bounding box of the (slightly turned) square on frame 0.
  const auto box = kovtan::trackpro::_bounding_box(kovtan::trackpro::testing::placed_quad(kSide, placement(0)));
  const kovtan::Json spec = {{"seed_box_norm", {box[0] / kW, box[1] / kH, box[2] / kW, box[3] / kH}},
                             {"seed_frame_idx", 0},
                             {"direction", "forward"}, {"mode", "transform"}, {"reacquire", false}};
  const auto t0 = std::chrono::steady_clock::now();
  const kovtan::Json result = kovtan::trackpro::run_track_job(clip, spec);
  const double track_s = seconds_since(t0);
  std::size_t tracked = 0;
  for (const auto& seg : result["samples_by_segment"]) tracked += seg.size();
  if (tracked != kFrames) std::printf("(tracked %zu samples of %d frames)\n", tracked, kFrames);
  return kFrames / track_s;
}

// Frames per second of ffmpeg decoding the clip at full size to nothing.
double plain_decode_fps(const std::string& clip) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = kovtan::process::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", clip, "-f", "null", "-"});
  if (r.returncode != 0) throw std::runtime_error("the plain decode failed");
  return kFrames / seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  kovtan::process::ignore_sigpipe();
  const std::string dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  const std::string only = argc > 2 ? argv[2] : "";
  const std::string clip = make_clip(dir);
  int w = 960, h = 540;
  if (only == "source") {
    std::printf("frame source: %.1f fps\n", frame_source_fps(clip, &w, &h));
  } else if (only == "decoder") {
    std::printf("one decoder, same frames: %.1f fps\n", decoder_fps(clip, w, h));
  } else if (only == "transform") {
    std::printf("run_track_job (transform, forward): %.1f fps\n", transform_fps(clip));
  } else if (only == "decode") {
    std::printf("plain decode: %.1f fps\n", plain_decode_fps(clip));
  } else {
    const double source = frame_source_fps(clip, &w, &h);
    const double decoder = decoder_fps(clip, w, h);
    std::printf("frame source at %dx%d: %.1f fps   one decoder, same frames: %.1f fps   ratio %.2f\n", w, h, source,
                decoder, source / decoder);
    const double transform = transform_fps(clip);
    const double decode = plain_decode_fps(clip);
    std::printf("run_track_job (transform, forward): %.1f fps   plain decode at 1280x720: %.1f fps   ratio %.2f\n",
                transform, decode, transform / decode);
  }
  return 0;
}
