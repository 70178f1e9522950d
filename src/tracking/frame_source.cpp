#include "tracking/frame_source.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "common/process.h"
#include "common/pycompat.h"

namespace kovtan::trackpro {
namespace {

std::string fixed6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

// Reads exactly `size` bytes unless the stream ends first; returns the count read.
std::size_t read_full(int fd, std::uint8_t* dst, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, dst + got, size - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("reading decoded frames failed");
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

void advise_huge_pages(const cv::Mat& block) {
  const std::uintptr_t page = 4096;
  const auto begin = reinterpret_cast<std::uintptr_t>(block.data);
  const auto end = begin + block.total() * block.elemSize();
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);  // a hint only
}

}  // namespace

FrameSource::FrameSource(const std::string& video_path, const TrackConfig& config)
    : FrameSource(video_path, config, probe_video(video_path)) {}

FrameSource::FrameSource(const std::string& video_path, const TrackConfig& config, const VideoProbe& probe)
    : path(video_path),
      cfg(config),
      fps(probe.fps),
      total(probe.total_frames),
      src_width(probe.width),
      src_height(probe.height),
      _vfr(probe.vfr) {
  set_tracking_size();
}

void FrameSource::set_tracking_size() {
  if (src_width == 0) throw std::invalid_argument("the video has no width");
  width = std::min(cfg.track_width, src_width);
  if (width % 2 != 0) width -= 1;
  const double exact = static_cast<double>(width) * src_height / src_width;
  height = std::max(2, static_cast<int>(pycompat::py_round_int(exact)));
  if (height % 2 != 0) height -= 1;
}

std::vector<std::string> FrameSource::_decoder_args(long long chunk_idx) const {
  const long long n = cfg.chunk_frames;
  const long long start = chunk_idx * n;
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error"};
  if (start > 0) {
    args.push_back("-ss");
    args.push_back(fixed6((static_cast<double>(start) - 0.5) / fps));
  }
  std::string filter = "scale=" + std::to_string(width) + ":" + std::to_string(height);
  if (_vfr) filter = "fps=" + fixed6(fps) + "," + filter;
  for (const std::string& a : {std::string("-i"), path, std::string("-frames:v"), std::to_string(n),
                               std::string("-vf"), filter, std::string("-f"), std::string("rawvideo"),
                               std::string("-pix_fmt"), std::string("bgr24"), std::string("-")}) {
    args.push_back(a);
  }
  return args;
}

FrameSource::Chunk FrameSource::_decode_chunk(long long chunk_idx) {
  const long long n = cfg.chunk_frames;
  const long long start = chunk_idx * n;
  process::LaunchOptions opts;
  opts.in = process::Stdio::Null;
  opts.out = process::Stdio::Pipe;
  opts.err = process::Stdio::Null;
  auto child = process::launch(_decoder_args(chunk_idx), opts);
  Chunk chunk;
  const std::size_t frame_bytes = static_cast<std::size_t>(width) * height * 3;
  // Always end the child, also when reading fails.
  auto finish = [&child] {
    child->close_stdout();
    try {
      child->wait(30.0);
    } catch (const TimeoutError&) {
      child->kill();
    }
  };
  try {
    // One block per chunk, each frame a view that keeps it alive: a single large allocation that the kernel
    // can back with huge pages costs far fewer page faults than one allocation per frame.
    const cv::Mat block(static_cast<int>(n) * height, width, CV_8UC3);
    advise_huge_pages(block);
    while (static_cast<long long>(chunk.frames.size()) < n) {
      const int row = static_cast<int>(chunk.frames.size()) * height;
      cv::Mat frame = block.rowRange(row, row + height);
      if (read_full(child->stdout_fd(), frame.data, frame_bytes) < frame_bytes) break;
      chunk.frames.push_back(frame);
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  const long long got = static_cast<long long>(chunk.frames.size());
  const std::optional<int> status = child->returncode();
  chunk.complete = got >= n || (status && *status == 0);
  if (got < n && chunk.complete) total = std::min(total, start + got);
  return chunk;
}

cv::Mat FrameSource::color(long long i) {
  if (i < 0 || i >= total) return {};
  const long long n = cfg.chunk_frames;
  const long long c = i / n;
  std::shared_ptr<const Chunk> chunk;
  auto it = chunks_.begin();
  while (it != chunks_.end() && it->first != c) ++it;
  if (it != chunks_.end()) {
    chunks_.splice(chunks_.end(), chunks_, it);  // now the most recently used
    chunk = chunks_.back().second;
  } else {
    chunk = std::make_shared<const Chunk>(_decode_chunk(c));
    chunks_.emplace_back(c, chunk);
    while (static_cast<long long>(chunks_.size()) > cfg.cache_chunks) chunks_.pop_front();
  }
  const long long k = i - c * n;
  if (k < static_cast<long long>(chunk->frames.size())) return chunk->frames[k];
  // A frame the decoder owed before the video's end: the job cannot go on with a hole in the video.
  if (!chunk->complete && i < total) throw TrackError(kMsgCantReadVideo);
  return {};
}

cv::Mat FrameSource::gray(long long i) {
  const cv::Mat c = color(i);
  if (c.empty()) return {};
  cv::Mat g;
  cv::cvtColor(c, g, cv::COLOR_BGR2GRAY);
  return g;
}

std::vector<long long> FrameSource::cached_chunks() const {
  std::vector<long long> out;
  for (const auto& [c, chunk] : chunks_) out.push_back(c);
  return out;
}

}  // namespace kovtan::trackpro
