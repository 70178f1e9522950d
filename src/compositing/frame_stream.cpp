#include "compositing/frame_stream.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

#include "common/clock.h"
#include "common/errors.h"
#include "common/process.h"
#include "common/pycompat.h"
#include "compositing/layer_timing.h"
#include "media_tools/picture_conform.h"
#include "media_tools/stderr_drain.h"

namespace kovtan::compositing {

namespace {
constexpr double kNoRead = std::numeric_limits<double>::quiet_NaN();
}  // namespace

struct FrameStream::Shared {
  std::shared_ptr<process::Child> proc;
  std::unique_ptr<tools::StderrDrain> drain;
  std::atomic<double> read_started_at{kNoRead};
  std::atomic<bool> stalled{false};
  double read_timeout_s = 120.0;
};

// Kills the decoder when one read has waited longer than the limit; ends once the decoder has ended.
void FrameStream::watch_for_stall(std::shared_ptr<Shared> sh) {
  for (;;) {
    if (sh->proc->poll()) return;
    const double started = sh->read_started_at.load();
    if (!std::isnan(started) && clock().monotonic_s() - started > sh->read_timeout_s) {
      sh->stalled = true;
      sh->proc->kill();
      return;
    }
    clock().sleep_s(1.0);
  }
}

namespace {

std::string command_text(const std::vector<std::string>& cmd) {
  std::string out;
  for (const auto& a : cmd) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace

FrameStream::FrameStream(std::vector<std::string> cmd, long long frame_size, int height, int width,
                         double read_timeout_s)
    : height_(height), width_(width), frame_size_(frame_size), read_timeout_s_(read_timeout_s),
      cmd_(std::move(cmd)), shared_(std::make_shared<Shared>()) {
  if (frame_size_ != static_cast<long long>(height) * width * 4 || frame_size_ <= 0) {
    throw std::invalid_argument("frame size must be height x width x 4 bytes");
  }
  shared_->read_timeout_s = read_timeout_s;
  process::LaunchOptions opts;
  // The decoder gets no share of the engine's own standard input.
  opts.in = process::Stdio::Null;
  opts.out = process::Stdio::Pipe;
  opts.err = process::Stdio::Pipe;
  shared_->proc = std::shared_ptr<process::Child>(process::launch(cmd_, opts));
  process::widen_pipe(shared_->proc->stdout_fd(), static_cast<std::size_t>(frame_size_));
  std::thread(watch_for_stall, shared_).detach();
  shared_->drain = std::make_unique<tools::StderrDrain>(shared_->proc);
  try {
    _advance_to(0);
  } catch (...) {
    close();
    throw;
  }
  if (last_frame_.empty()) {
    auto rc = shared_->proc->returncode();
    if (rc && *rc != 0) {
      throw std::runtime_error("ffmpeg frame extraction failed (exit " + std::to_string(*rc) +
                               "): " + shared_->drain->tail(1500));
    }
  }
  frame_zero_ = last_frame_;
}

FrameStream::~FrameStream() {
  try {
    close();
  } catch (...) {
  }
}

int FrameStream::decoder_pid() const { return shared_->proc->pid(); }

cv::Mat FrameStream::_read_one_frame() {
  // The frame before the last one is read into again once nobody holds it any more: a fresh block per
  // frame would cost the kernel a page fault and a cleared page for every 4 KiB of every frame.
  cv::Mat frame;
  if (!spare_.empty() && spare_.u && spare_.u->refcount == 1) frame = spare_;
  spare_.release();
  if (frame.empty()) frame.create(height_, width_, CV_8UC4);
  size_t got = 0;
  const size_t want = static_cast<size_t>(frame_size_);
  shared_->read_started_at = clock().monotonic_s();
  const int fd = shared_->proc->stdout_fd();
  int read_errno = 0;
  while (got < want && fd >= 0) {
    ssize_t n = ::read(fd, frame.data + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_errno = errno;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  shared_->read_started_at = kNoRead;
  if (shared_->stalled) {
    shared_->proc->wait();
    throw TimeoutError("Command '" + command_text(cmd_) + "' timed out after " +
                       pycompat::format_g(read_timeout_s_, 12) + " seconds");
  }
  if (read_errno != 0) throw std::runtime_error(std::string("reading decoded frames failed: ") + std::strerror(read_errno));
  if (got < want) return cv::Mat();
  return frame;
}

void FrameStream::_advance_to(long long index) {
  while (!exhausted_ && next_index_ <= index) {
    cv::Mat frame = _read_one_frame();
    if (frame.empty()) {
      exhausted_ = true;
      count_ = next_index_;
      _close();
      return;
    }
    spare_ = std::move(last_frame_);
    last_frame_ = frame;
    if (retaining_) retained_.push_back(frame);
    ++next_index_;
  }
}

cv::Mat FrameStream::operator[](long long index) {
  if (index < next_index_ - 1) {
    throw std::out_of_range("_FrameStream is forward-only: requested frame " + std::to_string(index) +
                            " but already advanced past it (at " + std::to_string(next_index_ - 1) + ")");
  }
  _advance_to(index);
  return last_frame_;
}

void FrameStream::_close() {
  shared_->proc->close_stdout();
  shared_->proc->wait();
  shared_->drain->wait_for(5.0);
}

void FrameStream::close() {
  if (exhausted_) return;
  exhausted_ = true;
  shared_->proc->kill();
  _close();
}

void FrameStream::_retain_all() {
  if (!retaining_) {
    if (next_index_ > 1) {
      throw std::runtime_error(
          "FrameStream::_retain_all() called after frame(s) were already read and discarded — cannot recover a "
          "full array from this point (this stream is a one-way ffmpeg pipe, not seekable).");
    }
    retaining_ = true;
    retained_.clear();
    if (!frame_zero_.empty()) retained_.push_back(frame_zero_);
  }
  while (!exhausted_) _advance_to(next_index_);
}

std::tuple<long long, int, int, int> FrameStream::shape() {
  _retain_all();
  return {count_.value_or(static_cast<long long>(retained_.size())), height_, width_, 4};
}

std::vector<cv::Mat> FrameStream::frames() {
  _retain_all();
  return retained_;
}

std::vector<std::string> frame_extraction_args(const std::string& source, double fps, double duration, int width,
                                               int height, bool is_image, double in_point_s,
                                               std::optional<double> lead_s) {
  const bool conformed = lead_s && !is_image;
  std::vector<std::string> args = {"ffmpeg", "-y", "-loglevel", "error"};
  if (is_image) {
    args.insert(args.end(), {"-loop", "1"});
  } else {
    if (conformed) {
      const std::vector<std::string> own_times = own_frame_times_args();
      args.insert(args.end(), own_times.begin(), own_times.end());
    }
    args.insert(args.end(), {"-ss", pycompat::py_float_str(in_point_s)});
  }
  args.insert(args.end(), {"-i", source, "-t", pycompat::py_float_str(duration)});
  // Fields are woven back and colours brought to BT.709 SDR before any frame is chosen or resized; the
  // conversion to RGBA then reads the pictures' BT.709 tags.
  if (conformed) {
    args.insert(args.end(), {"-vf", tools::with_picture_conform(source, conform_filters(*lead_s, pycompat::py_float_str(fps)))});
  } else {
    const std::string picture = tools::with_picture_conform(source, "");
    if (!picture.empty()) args.insert(args.end(), {"-vf", picture});
    args.insert(args.end(), {"-r", pycompat::py_float_str(fps)});
  }
  args.insert(args.end(), {"-s", std::to_string(width) + "x" + std::to_string(height), "-f", "rawvideo", "-pix_fmt",
                           "rgba", "-"});
  return args;
}

std::unique_ptr<FrameStream> _extract_frames_raw(const std::string& source, double fps, double duration, int width,
                                                 int height, bool is_image, double in_point_s,
                                                 std::optional<double> lead_s) {
  auto args = frame_extraction_args(source, fps, duration, width, height, is_image, in_point_s, lead_s);
  return std::make_unique<FrameStream>(std::move(args), static_cast<long long>(width) * height * 4, height, width,
                                       120.0);
}

}  // namespace kovtan::compositing
