#include "tracking/frame_source.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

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

// Chunk blocks, handed out again once nothing refers to them: a fresh block costs the kernel a page fault
// and a cleared page for every page the decoder writes, a recycled one nothing.
class BlockPool {
 public:
  // A block of rows x cols BGR pixels that no frame refers to any more, or a fresh one. The pool keeps at
  // most `keep` blocks; past that it lets go of the oldest, which lives on for as long as its frames do.
  cv::Mat acquire(int rows, int cols, std::size_t keep) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const cv::Mat& b : blocks_) {
      // Only the pool's own reference is left: no frame can take a new one, so the block is free for good.
      if (b.rows == rows && b.cols == cols && __atomic_load_n(&b.u->refcount, __ATOMIC_ACQUIRE) == 1) return b;
    }
    std::erase_if(blocks_, [&](const cv::Mat& b) { return b.rows != rows || b.cols != cols; });
    while (!blocks_.empty() && blocks_.size() >= keep) blocks_.erase(blocks_.begin());
    cv::Mat block(rows, cols, CV_8UC3);
    advise_huge_pages(block);
    if (keep > 0) blocks_.push_back(block);
    return block;
  }

 private:
  std::mutex mu_;
  std::vector<cv::Mat> blocks_;
};

// Lets one thread kill the child that a task on another thread is waiting on. The task attaches each child
// it works with and detaches it before letting go of it; once tripped, the switch kills the child attached
// and every child attached later.
class KillSwitch {
 public:
  void attach(process::Child* child) {
    std::lock_guard<std::mutex> lock(mu_);
    child_ = child;
    if (tripped_ && child_) child_->kill();
  }
  void detach() { attach(nullptr); }
  void trip() {
    std::lock_guard<std::mutex> lock(mu_);
    tripped_ = true;
    if (child_) child_->kill();
  }

 private:
  std::mutex mu_;
  bool tripped_ = false;
  process::Child* child_ = nullptr;
};

std::optional<double> ratio_text(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string& text = v.get_ref<const std::string&>();
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const auto num = pycompat::to_float(Json(text.substr(0, slash)));
  const auto den = pycompat::to_float(Json(text.substr(slash + 1)));
  if (!num || !den || !(*num > 0) || !(*den > 0)) return std::nullopt;
  return *num / *den;
}

}  // namespace

bool _regular_timeline(const Json& probe, double fps) {
  if (!probe.is_object() || !(fps > 0)) return false;
  const Json none;
  const Json& streams = probe.contains("streams") ? probe["streams"] : none;
  const Json& format = probe.contains("format") ? probe["format"] : none;
  const Json& packets = probe.contains("packets") ? probe["packets"] : none;
  if (!streams.is_array() || streams.empty() || !streams[0].is_object() || !format.is_object() ||
      !packets.is_array()) {
    return false;
  }
  const std::optional<double> tb = ratio_text(streams[0].value("time_base", Json()));
  const std::optional<double> start_s = pycompat::to_float(format.value("start_time", Json()));
  if (!tb || !start_s) return false;
  std::vector<long long> pts;
  for (const Json& p : packets) {
    if (!p.is_object()) return false;
    const Json flags = p.value("flags", Json(""));
    if (flags.is_string() && flags.get_ref<const std::string&>().find('D') != std::string::npos) continue;
    const Json v = p.value("pts", Json());
    if (!v.is_number_integer()) return false;
    pts.push_back(v.get<long long>());
  }
  if (pts.empty()) return false;
  std::sort(pts.begin(), pts.end());
  for (std::size_t j = 0; j < pts.size(); ++j) {
    const double slot = (static_cast<double>(pts[j]) * *tb - *start_s) * fps;
    if (!(std::abs(slot - static_cast<double>(j)) < 0.25)) return false;
  }
  return true;
}

// A running decoder and where it stands.
struct FrameSource::Decoder {
  std::unique_ptr<process::Child> child;
  long long next = 0;       // the index of the next frame it delivers
  bool open_ended = false;  // started without a frame limit
};

// What the source shares with its background threads.
struct FrameSource::Background {
  BlockPool pool;

  // The timeline check: started beside the first decode, answered once.
  std::mutex mu;
  std::condition_variable answered;
  bool check_started = false;
  std::optional<bool> regular;
  std::thread check_thread;
  KillSwitch check_switch;

  // The chunk decoded ahead.
  struct Job {
    long long chunk = 0;
    std::thread thread;
    Chunk result;
    std::exception_ptr error;
    std::unique_ptr<Decoder> decoder;
    KillSwitch kill_switch;
  };
  std::unique_ptr<Job> job;

  // Whether a decoder may go on from chunk to chunk; waits for the check's answer.
  bool continuous() {
    std::unique_lock<std::mutex> lock(mu);
    if (!check_started) return false;
    answered.wait(lock, [&] { return regular.has_value(); });
    return *regular;
  }
  // False once the check has said no (or was never made).
  bool maybe_continuous() {
    std::lock_guard<std::mutex> lock(mu);
    return check_started && regular != false;
  }
  void answer(bool value) {
    std::lock_guard<std::mutex> lock(mu);
    regular = value;
    answered.notify_all();
  }
};

namespace {

// Ends a decoder that is no longer wanted, whatever it was doing.
void stop_decoder(FrameSource::Decoder& dec) {
  dec.child->kill();
  dec.child->close_stdout();
  dec.child->wait();
}

// Decodes chunk `c` of `n` frames into a pool block: with `dec` when it stands at the chunk's first frame
// and decoders may go on, otherwise with a decoder of its own for the chunk (`dec` is stopped first).
// A decoder that delivered the whole chunk and may go on is left running in `dec`; any other is cleaned up
// as a chunk's decoder is: output closed, up to 30 s to exit, then killed.
// Runs on the caller's thread or in the background; `kill_switch` (or none) lets another thread end it.
FrameSource::Chunk decode_chunk(const FrameSource& src, FrameSource::Background& bg, long long c, long long n,
                                bool forward, std::unique_ptr<FrameSource::Decoder>& dec, KillSwitch* kill_switch) {
  const long long start = c * n;
  if (dec && !(dec->open_ended && dec->next == start && bg.continuous())) {
    stop_decoder(*dec);
    dec.reset();
  }
  if (!dec) {
    auto fresh = std::make_unique<FrameSource::Decoder>();
    fresh->open_ended = forward && !src._vfr && bg.maybe_continuous();
    process::LaunchOptions opts;
    opts.in = process::Stdio::Null;
    opts.out = process::Stdio::Pipe;
    opts.err = process::Stdio::Null;
    fresh->child = process::launch(src._decoder_args(c, fresh->open_ended), opts);
    fresh->next = start;
    dec = std::move(fresh);
  }
  if (kill_switch) kill_switch->attach(dec->child.get());
  process::Child& child = *dec->child;
  FrameSource::Chunk chunk;
  const std::size_t frame_bytes = static_cast<std::size_t>(src.width) * src.height * 3;
  // Always end the child, also when reading fails.
  auto finish = [&] {
    if (kill_switch) kill_switch->detach();
    child.close_stdout();
    try {
      child.wait(30.0);
    } catch (const TimeoutError&) {
      child.kill();
    }
  };
  try {
    // One block per chunk, each frame a view that keeps it alive. The pool keeps enough blocks for the
    // cache, the chunk being inserted and the one decoded ahead.
    const std::size_t keep = static_cast<std::size_t>(std::max(0, src.cfg.cache_chunks)) + 2;
    const cv::Mat block = bg.pool.acquire(static_cast<int>(n) * src.height, src.width, keep);
    while (static_cast<long long>(chunk.frames.size()) < n) {
      const int row = static_cast<int>(chunk.frames.size()) * src.height;
      cv::Mat frame = block.rowRange(row, row + src.height);
      if (read_full(child.stdout_fd(), frame.data, frame_bytes) < frame_bytes) break;
      chunk.frames.push_back(frame);
    }
  } catch (...) {
    finish();
    dec.reset();
    throw;
  }
  const long long got = static_cast<long long>(chunk.frames.size());
  if (got == n && dec->open_ended) {
    if (kill_switch) kill_switch->detach();
    dec->next = start + n;
    chunk.complete = true;
    return chunk;
  }
  finish();
  const std::optional<int> status = child.returncode();
  chunk.complete = got >= n || (status && *status == 0);
  dec.reset();
  return chunk;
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
      _vfr(probe.vfr),
      bg_(std::make_shared<Background>()) {
  set_tracking_size();
}

FrameSource::~FrameSource() {
  bg_->check_switch.trip();  // first: a background decode may be waiting for the check's answer
  cancel_prefetch();
  if (decoder_) stop_decoder(*decoder_);
  if (bg_->check_thread.joinable()) bg_->check_thread.join();
}

void FrameSource::set_tracking_size() {
  if (src_width == 0) throw std::invalid_argument("the video has no width");
  width = std::min(cfg.track_width, src_width);
  if (width % 2 != 0) width -= 1;
  const double exact = static_cast<double>(width) * src_height / src_width;
  height = std::max(2, static_cast<int>(pycompat::py_round_int(exact)));
  if (height % 2 != 0) height -= 1;
}

std::vector<std::string> FrameSource::_decoder_args(long long chunk_idx, bool open_ended) const {
  const long long n = cfg.chunk_frames;
  const long long start = chunk_idx * n;
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error"};
  if (start > 0) {
    args.push_back("-ss");
    args.push_back(fixed6((static_cast<double>(start) - 0.5) / fps));
  }
  std::string filter = "scale=" + std::to_string(width) + ":" + std::to_string(height);
  if (_vfr) filter = "fps=" + fixed6(fps) + "," + filter;
  args.push_back("-i");
  args.push_back(path);
  if (!open_ended) {
    args.push_back("-frames:v");
    args.push_back(std::to_string(n));
  }
  for (const std::string& a : {std::string("-vf"), filter, std::string("-f"), std::string("rawvideo"),
                               std::string("-pix_fmt"), std::string("bgr24"), std::string("-")}) {
    args.push_back(a);
  }
  return args;
}

FrameSource::Chunk FrameSource::_decode_chunk(long long chunk_idx) {
  const long long n = cfg.chunk_frames;
  const long long start = chunk_idx * n;
  Background& bg = *bg_;
  if (!bg.check_started && !_vfr) {
    // Whether one decoder may deliver chunk after chunk: read from the packets beside the first decode.
    bg.check_started = true;
    bg.check_thread = std::thread([&bg, video = path, rate = fps] {
      bool regular = false;
      try {
        process::LaunchOptions opts;
        opts.in = process::Stdio::Null;
        auto child = process::launch({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "format=start_time:stream=time_base:packet=pts,flags", "-of", "json", video},
                                     opts);
        bg.check_switch.attach(child.get());
        const auto out = child->communicate({}, 600.0);
        bg.check_switch.detach();
        if (child->returncode() == 0) regular = _regular_timeline(json::parse_strict(out.out), rate);
      } catch (const std::exception&) {
        bg.check_switch.detach();  // no answer counts as no: every chunk gets its own decoder
      }
      bg.answer(regular);
    });
  }
  Chunk chunk;
  if (bg.job && bg.job->chunk == chunk_idx) {
    bg.job->thread.join();
    const std::unique_ptr<Background::Job> job = std::move(bg.job);
    if (job->error) std::rethrow_exception(job->error);
    chunk = std::move(job->result);
    decoder_ = std::move(job->decoder);
  } else {
    cancel_prefetch();
    const bool forward = !last_miss_ || chunk_idx >= *last_miss_;
    chunk = decode_chunk(*this, bg, chunk_idx, n, forward, decoder_, nullptr);
  }
  const long long got = static_cast<long long>(chunk.frames.size());
  if (got < n && chunk.complete) total = std::min(total, start + got);
  return chunk;
}

void FrameSource::prefetch(long long chunk_idx) {
  auto job = std::make_unique<Background::Job>();
  job->chunk = chunk_idx;
  job->decoder = std::move(decoder_);
  const bool forward = !last_miss_ || chunk_idx >= *last_miss_;
  Background::Job* j = job.get();
  job->thread = std::thread([this, j, n = static_cast<long long>(cfg.chunk_frames), forward] {
    try {
      j->result = decode_chunk(*this, *bg_, j->chunk, n, forward, j->decoder, &j->kill_switch);
    } catch (...) {
      j->error = std::current_exception();
    }
  });
  bg_->job = std::move(job);
}

void FrameSource::cancel_prefetch() {
  if (!bg_->job) return;
  const std::unique_ptr<Background::Job> job = std::move(bg_->job);
  job->kill_switch.trip();
  job->thread.join();
  if (job->decoder) stop_decoder(*job->decoder);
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
    // Decode the chunk the walk reaches next while the caller works on this one.
    const long long next = last_miss_ && c < *last_miss_ ? c - 1 : c + 1;
    last_miss_ = c;
    const bool cached = std::any_of(chunks_.begin(), chunks_.end(), [&](const auto& e) { return e.first == next; });
    if (next >= 0 && next * n < total && !cached) prefetch(next);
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

std::optional<long long> FrameSource::_prefetch_chunk() const {
  if (!bg_->job) return std::nullopt;
  return bg_->job->chunk;
}

}  // namespace kovtan::trackpro
