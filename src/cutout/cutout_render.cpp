#include "cutout/cutout_render.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <thread>

#include <opencv2/imgproc.hpp>
#include <unicode/utf8.h>

#include "common/errors.h"
#include "common/process.h"
#include "common/pycompat.h"

namespace kovtan::cutout {

namespace {

constexpr std::size_t kTailChars = 1500;
constexpr double kDecoderExitS = 30;
constexpr double kEncoderExitS = 120;
constexpr auto kDrainJoin = std::chrono::seconds(5);

std::string number_text(double x) { return pycompat::py_float_str(x); }

std::string size_text(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

// Reads up to `size` bytes, waiting until they have all come or the stream has ended; returns the count.
std::size_t read_full(int fd, unsigned char* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buf + got, size - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      throw Error(std::string("reading frames from the decoder failed: ") + std::strerror(errno));
    }
  }
  return got;
}

void write_full(int fd, const unsigned char* buf, std::size_t size) {
  std::size_t put = 0;
  while (put < size) {
    const ssize_t n = ::write(fd, buf + put, size - put);
    if (n >= 0) {
      put += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      throw Error(std::string("writing frames to the encoder failed: ") + std::strerror(errno));
    }
  }
}

// A drain thread of one child, joined with a time limit; one that outlives it is left to end with its
// stream (it owns its descriptor and shares its chunk list).
class Drain {
 public:
  Drain(const process::Child& child, std::shared_ptr<StderrChunks> chunks) : chunks_(std::move(chunks)) {
    const int fd = ::fcntl(child.stderr_fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw Error(std::string("cannot read a child's error output: ") + std::strerror(errno));
    std::packaged_task<void()> task([fd, chunks = chunks_] { _drain_stderr(fd, chunks); });
    done_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  ~Drain() {
    if (thread_.joinable()) thread_.detach();
  }
  void join() {
    if (done_.wait_for(kDrainJoin) == std::future_status::ready) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  std::string tail() const { return chunks_->tail(); }

 private:
  std::shared_ptr<StderrChunks> chunks_;
  std::future<void> done_;
  std::thread thread_;
};

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The mask (0.0 / 1.0 floats) as alpha bytes: the value × 255 with the fraction dropped.
void put_alpha(cv::Mat& frame_rgba, const cv::Mat& alpha) {
  for (int r = 0; r < frame_rgba.rows; ++r) {
    unsigned char* px = frame_rgba.ptr<unsigned char>(r);
    const float* a = alpha.ptr<float>(r);
    for (int c = 0; c < frame_rgba.cols; ++c) px[4 * c + 3] = static_cast<unsigned char>(a[c] * 255.0f);
  }
}

// One frame's alpha: the person mask of the crop (zero elsewhere), or of the whole frame.
cv::Mat frame_alpha(PersonSegmenter& segmenter, const cv::Mat& frame_bgr, const std::optional<Crop>& crop) {
  cv::Mat alpha = cv::Mat::zeros(frame_bgr.rows, frame_bgr.cols, CV_32F);
  if (crop) {
    const cv::Rect rect(crop->cx0, crop->cy0, crop->cx1 - crop->cx0, crop->cy1 - crop->cy0);
    const cv::Mat crop_bgr = frame_bgr(rect).clone();
    if (std::optional<cv::Mat> crop_alpha = segmenter.segment(crop_bgr)) crop_alpha->copyTo(alpha(rect));
  } else if (std::optional<cv::Mat> mask = segmenter.segment(frame_bgr)) {
    alpha = *mask;
  }
  return alpha;
}

}  // namespace

void StderrChunks::append(std::string chunk) {
  std::lock_guard<std::mutex> lock(mu_);
  chunks_.push_back(std::move(chunk));
}

std::string StderrChunks::tail() const {
  std::string joined;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& c : chunks_) joined += c;
  }
  // Decoded as UTF-8 with each ill-formed sequence one U+FFFD, then the last kTailChars code points.
  const auto* s = reinterpret_cast<const uint8_t*>(joined.data());
  const int32_t n = static_cast<int32_t>(joined.size());
  std::vector<UChar32> cps;
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT_OR_FFFD(s, i, n, c);
    cps.push_back(c);
  }
  const std::size_t from = cps.size() > kTailChars ? cps.size() - kTailChars : 0;
  std::string out;
  for (std::size_t i = from; i < cps.size(); ++i) {
    uint8_t buf[U8_MAX_LENGTH];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, cps[i]);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}

void _drain_stderr(int fd, std::shared_ptr<StderrChunks> chunks) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      chunks->append(std::string(buf, static_cast<std::size_t>(n)));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // end of stream, or a closed or failing stream: the thread just ends
    }
  }
  ::close(fd);
}

std::optional<Crop> _crop_for(const SeedBox& box, int width, int height) {
  const auto [x0, y0, x1, y1] = box;
  const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  const double half_w = std::max(x1 - x0, 40.0) * 1.75 / 2;
  const double half_h = std::max(y1 - y0, 40.0) * 1.75 / 2;
  Crop c;
  c.cx0 = static_cast<int>(std::max(0.0, std::trunc(cx - half_w)));
  c.cy0 = static_cast<int>(std::max(0.0, std::trunc(cy - half_h)));
  c.cx1 = static_cast<int>(std::min(static_cast<double>(width), std::trunc(cx + half_w)));
  c.cy1 = static_cast<int>(std::min(static_cast<double>(height), std::trunc(cy + half_h)));
  if (c.cx1 - c.cx0 >= 8 && c.cy1 - c.cy0 >= 8) return c;
  return std::nullopt;
}

long long _total_frames(double duration_s, double fps) {
  return std::max(1LL, pycompat::py_round_int(duration_s * fps));
}

std::vector<std::string> _decoder_command(const std::string& source_path, double in_point_s, double duration_s,
                                          int width, int height, double fps) {
  return {"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-ss", number_text(in_point_s), "-i", source_path,
          "-t", number_text(duration_s), "-r", number_text(fps), "-s", size_text(width, height),
          "-f", "rawvideo", "-pix_fmt", "rgba", "-"};
}

std::vector<std::string> _encoder_command(int width, int height, double fps, const std::string& output_path) {
  return {"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgba",
          "-s", size_text(width, height), "-framerate", number_text(fps), "-i", "-",
          "-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p", "-b:v", "0", "-crf", "30", "-speed", "4", output_path};
}

CutoutResult render_person_cutout(const std::string& source_path, double in_point_s, double out_point_s, int width,
                                  int height, double fps, const std::string& output_path,
                                  const std::optional<SeedBox>& seed_box_px,
                                  const std::function<void(double)>& on_progress, PersonSegmenter* segmenter) {
  std::shared_ptr<PersonSegmenter> loaded;
  if (!segmenter) {
    loaded = load_person_segmenter();
    if (!loaded) return CutoutResult{false, "person segmentation model unavailable", 0};
    segmenter = loaded.get();
  }
  segmenter->reset();
  // An encoder that goes away must surface as a failed write, never end the process.
  process::ignore_sigpipe();
  const double duration = out_point_s - in_point_s;
  const long long total_frames = _total_frames(duration, fps);
  const std::size_t frame_size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;

  process::LaunchOptions dec_opts{process::Stdio::Inherit, process::Stdio::Pipe, process::Stdio::Pipe, {}, {}};
  process::LaunchOptions enc_opts{process::Stdio::Pipe, process::Stdio::Null, process::Stdio::Pipe, {}, {}};
  std::unique_ptr<process::Child> decoder =
      process::launch(_decoder_command(source_path, in_point_s, duration, width, height, fps), dec_opts);
  std::unique_ptr<process::Child> encoder = process::launch(_encoder_command(width, height, fps, output_path), enc_opts);
  Drain decoder_err(*decoder, std::make_shared<StderrChunks>());
  Drain encoder_err(*encoder, std::make_shared<StderrChunks>());

  std::optional<Crop> crop;
  if (seed_box_px) crop = _crop_for(*seed_box_px, width, height);

  long long frame_count = 0;
  try {
    cv::Mat frame_rgba(height, width, CV_8UC4);
    cv::Mat frame_bgr;
    while (read_full(decoder->stdout_fd(), frame_rgba.data, frame_size) == frame_size) {
      cv::cvtColor(frame_rgba, frame_bgr, cv::COLOR_RGBA2BGR);
      put_alpha(frame_rgba, frame_alpha(*segmenter, frame_bgr, crop));
      write_full(encoder->stdin_fd(), frame_rgba.data, frame_size);
      ++frame_count;
      if (on_progress) {
        on_progress(std::min(1.0, static_cast<double>(frame_count) / static_cast<double>(total_frames)));
      }
    }
  } catch (...) {
    decoder->close_stdout();
    encoder->close_stdin();
    throw;
  }
  decoder->close_stdout();
  encoder->close_stdin();

  const int decoder_status = decoder->wait(kDecoderExitS);
  const int encoder_status = encoder->wait(kEncoderExitS);
  decoder_err.join();
  encoder_err.join();

  if (encoder_status != 0 || !file_exists(output_path)) {
    return CutoutResult{false, "cutout encode failed: " + encoder_err.tail(), frame_count};
  }
  if (frame_count == 0) return CutoutResult{false, "no frames decoded from source: " + decoder_err.tail(), 0};
  if (decoder_status != 0) {
    return CutoutResult{false, "cutout decode failed: " + decoder_err.tail(), frame_count};
  }
  return CutoutResult{true, std::nullopt, frame_count};
}

}  // namespace kovtan::cutout
