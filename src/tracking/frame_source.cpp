#include "tracking/frame_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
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

// Chunk blocks, handed out again once nothing refers to them: the first write to a fresh page costs a
// fault and a cleared page, a recycled block costs nothing. A fresh block's pages are made present ahead of
// the decoder's frames by a helper thread, so that the thread reading the decoder does not wait on them.
class BlockPool {
 public:
  ~BlockPool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      todo_.clear();
    }
    wake_.notify_all();
    if (helper_.joinable()) helper_.join();
  }

  // A block of rows x cols BGR pixels that no frame refers to any more, or a fresh one whose first
  // `used_rows` rows are made present. The pool keeps at most `keep` blocks; past that it lets go of the
  // oldest, which lives on for as long as its frames do.
  cv::Mat acquire(int rows, int cols, int used_rows, std::size_t keep) {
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
#ifdef MADV_POPULATE_WRITE
    todo_.push_back(block.rowRange(0, std::clamp(used_rows, 0, rows)));
    if (!helper_.joinable()) helper_ = std::thread([this] { populate(); });
    wake_.notify_one();
#endif
    return block;
  }

 private:
#ifdef MADV_POPULATE_WRITE
  // Makes the queued blocks' pages present and writable, front to back (the order the decoder fills them
  // in), without touching their contents: the reader may already be writing there.
  void populate() {
    constexpr std::uintptr_t kStep = 8u << 20, kPage = 4096;
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      wake_.wait(lock, [&] { return stopping_ || !todo_.empty(); });
      if (stopping_) return;
      const cv::Mat block = todo_.front();
      todo_.pop_front();
      lock.unlock();
      const auto begin = (reinterpret_cast<std::uintptr_t>(block.data) + kPage - 1) & ~(kPage - 1);
      const auto end = (reinterpret_cast<std::uintptr_t>(block.data) + block.total() * block.elemSize()) & ~(kPage - 1);
      for (std::uintptr_t at = begin; at < end; at += kStep) {
        ::madvise(reinterpret_cast<void*>(at), std::min(kStep, end - at), MADV_POPULATE_WRITE);  // a hint only
        std::lock_guard<std::mutex> check(mu_);
        if (stopping_) break;
      }
      lock.lock();
    }
  }
#endif

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<cv::Mat> blocks_;
  std::deque<cv::Mat> todo_;
  bool stopping_ = false;
  std::thread helper_;
};

// Lets one thread kill the child that a task on another thread is waiting on. The task attaches each child
// it works with and detaches it before letting go of it; once tripped (until reset), the switch kills the
// child attached and every child attached later.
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
  void reset() {
    std::lock_guard<std::mutex> lock(mu_);
    tripped_ = false;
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

// One chunk's frames as its decoder delivers them. Frames only ever get appended; once `done`, nothing
// changes any more.
struct FrameSource::Slot {
  std::mutex mu;
  std::condition_variable grew;
  std::vector<cv::Mat> frames;
  bool done = false;
  bool complete = false;     // when done: the decoder ended by itself with status 0, or delivered every frame
  std::exception_ptr error;  // when done: what stopped the decode, if it failed
  bool wanted = false;       // asked for by the source's user (not merely decoded ahead); the user's thread only

  void push(const cv::Mat& frame) {
    std::lock_guard<std::mutex> lock(mu);
    frames.push_back(frame);
    grew.notify_all();
  }
  void finish(bool whole, std::exception_ptr failure = nullptr) {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    complete = whole;
    error = std::move(failure);
    grew.notify_all();
  }
};

// What the source shares with its decoding thread and its timeline check.
struct FrameSource::Background {
  BlockPool pool;

  // The timeline check: started beside the first decode, answered once.
  std::mutex check_mu;
  std::condition_variable answered;
  bool check_started = false;
  std::optional<bool> regular;
  std::thread check_thread;
  KillSwitch check_switch;

  // Whether a decoder may go on from chunk to chunk; waits for the check's answer.
  bool continuous() {
    std::unique_lock<std::mutex> lock(check_mu);
    if (!check_started) return false;
    answered.wait(lock, [&] { return regular.has_value(); });
    return *regular;
  }
  // False once the check has said no (or was never made).
  bool maybe_continuous() {
    std::lock_guard<std::mutex> lock(check_mu);
    return check_started && regular != false;
  }
  void answer(bool value) {
    std::lock_guard<std::mutex> lock(check_mu);
    regular = value;
    answered.notify_all();
  }

  // The decoding thread: one decoder, one chunk after another, in the order asked.
  struct Task {
    long long chunk = 0;
    long long n = 0;       // frames per chunk
    bool forward = true;   // the walk goes up: a decoder started here may go on
    long long expected = 0;  // frames the chunk should hold, as far as the source's total tells
    std::shared_ptr<Slot> slot;
  };
  std::mutex work_mu;
  std::condition_variable work_cv;
  std::deque<Task> queue;
  std::shared_ptr<Slot> running;  // the slot being filled
  bool stopping = false;
  std::thread worker;
  KillSwitch kill_switch;             // ends the task being decoded
  std::unique_ptr<Decoder> decoder;   // the worker's own

  void run(const FrameSource& src);
};

namespace {

// Ends a decoder that is no longer wanted, whatever it was doing.
void stop_decoder(FrameSource::Decoder& dec) {
  dec.child->kill();
  dec.child->close_stdout();
  dec.child->wait();
}

// Decodes chunk `c` of `n` frames into a pool block, handing each frame to `slot` as it comes: with `dec`
// when it stands at the chunk's first frame and decoders may go on, otherwise with a decoder of its own
// for the chunk (`dec` is stopped first). A decoder that delivered the whole chunk and may go on is left
// running in `dec`; any other is cleaned up as a chunk's decoder is: output closed, up to 30 s to exit,
// then killed. Finishes the slot unless it throws.
void decode_chunk(const FrameSource& src, FrameSource::Background& bg, const FrameSource::Background::Task& task,
                  std::unique_ptr<FrameSource::Decoder>& dec) {
  const long long c = task.chunk, n = task.n, start = c * n;
  FrameSource::Slot& slot = *task.slot;
  if (dec && !(dec->open_ended && dec->next == start && bg.continuous())) {
    stop_decoder(*dec);
    dec.reset();
  }
  if (!dec) {
    auto fresh = std::make_unique<FrameSource::Decoder>();
    fresh->open_ended = task.forward && !src._vfr && bg.maybe_continuous();
    process::LaunchOptions opts;
    opts.in = process::Stdio::Null;
    opts.out = process::Stdio::Pipe;
    opts.err = process::Stdio::Null;
    fresh->child = process::launch(src._decoder_args(c, fresh->open_ended), opts);
#ifdef F_SETPIPE_SZ
    // Room for most of a frame in the pipe: the decoder writes on while the reader takes the last one.
    ::fcntl(fresh->child->stdout_fd(), F_SETPIPE_SZ, 1 << 20);  // a hint only; capped by the system
#endif
    fresh->next = start;
    dec = std::move(fresh);
  }
  bg.kill_switch.attach(dec->child.get());
  process::Child& child = *dec->child;
  const std::size_t frame_bytes = static_cast<std::size_t>(src.width) * src.height * 3;
  // Always end the child, also when reading fails.
  auto finish = [&] {
    bg.kill_switch.detach();
    child.close_stdout();
    try {
      child.wait(30.0);
    } catch (const TimeoutError&) {
      child.kill();
    }
  };
  long long got = 0;
  try {
    // One block per chunk, each frame a view that keeps it alive. The pool keeps enough blocks for the
    // cache, the chunk being inserted and the one decoded ahead.
    const std::size_t keep = static_cast<std::size_t>(std::max(0, src.cfg.cache_chunks)) + 2;
    // The frames the chunk is expected to hold: a last chunk holds fewer.
    const long long expected = std::clamp(task.expected, 0LL, n);
    const cv::Mat block =
        bg.pool.acquire(static_cast<int>(n) * src.height, src.width, static_cast<int>(expected) * src.height, keep);
    for (; got < n; ++got) {
      const int row = static_cast<int>(got) * src.height;
      const cv::Mat frame = block.rowRange(row, row + src.height);
      if (read_full(child.stdout_fd(), frame.data, frame_bytes) < frame_bytes) break;
      slot.push(frame);
    }
  } catch (...) {
    finish();
    dec.reset();
    throw;
  }
  if (got == n && dec->open_ended) {
    bg.kill_switch.detach();
    dec->next = start + n;
    slot.finish(true);
    return;
  }
  finish();
  const std::optional<int> status = child.returncode();
  dec.reset();
  slot.finish(got >= n || (status && *status == 0));
}

}  // namespace

void FrameSource::Background::run(const FrameSource& src) {
  std::unique_lock<std::mutex> lock(work_mu);
  while (true) {
    work_cv.wait(lock, [&] { return stopping || !queue.empty(); });
    if (stopping) break;
    const Task task = std::move(queue.front());
    queue.pop_front();
    running = task.slot;
    lock.unlock();
    try {
      decode_chunk(src, *this, task, decoder);
    } catch (...) {
      task.slot->finish(false, std::current_exception());
    }
    lock.lock();
    running.reset();
    work_cv.notify_all();
  }
  lock.unlock();
  if (decoder) stop_decoder(*decoder);
  decoder.reset();
}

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
  Background& bg = *bg_;
  bg.check_switch.trip();  // first: a decode may be waiting for the check's answer
  {
    std::lock_guard<std::mutex> lock(bg.work_mu);
    bg.stopping = true;
    bg.queue.clear();
    bg.kill_switch.trip();
  }
  bg.work_cv.notify_all();
  if (bg.worker.joinable()) bg.worker.join();
  if (bg.check_thread.joinable()) bg.check_thread.join();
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
  std::string filter = "scale=" + std::to_string(width) + ":" + std::to_string(height);
  if (!_vfr) {
    if (start > 0) {
      args.push_back("-ss");
      args.push_back(fixed6((static_cast<double>(start) - 0.5) / fps));
    }
  } else {
    // A variable rate is resampled onto the grid of `fps`, each slot i showing the frame on screen at
    // i / fps in the source (the last that starts at or before it: rounding up). The chunk's seek starts
    // the grid at its first slot (start_time 0 after the seek), and leaves the frames before that point in
    // (no accurate seek), since the frame on screen there may have started long before.
    if (start > 0) {
      args.insert(args.end(), {"-ss", fixed6(static_cast<double>(start) / fps), "-noaccurate_seek"});
    }
    filter = "fps=" + fixed6(fps) + ":start_time=0:round=up," + filter;
  }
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

void FrameSource::cancel_decoding() {
  Background& bg = *bg_;
  std::unique_lock<std::mutex> lock(bg.work_mu);
  bg.queue.clear();  // only chunks decoded ahead wait there
  if (bg.running && !bg.running->wanted) {
    bg.kill_switch.trip();
    bg.work_cv.wait(lock, [&] { return !bg.running; });
    bg.kill_switch.reset();
  }
  inflight_.clear();
}

std::shared_ptr<FrameSource::Slot> FrameSource::request(long long c) {
  Background& bg = *bg_;
  const long long n = cfg.chunk_frames;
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
  auto ask = [&](long long chunk, bool forward) {
    auto slot = std::make_shared<Slot>();
    {
      std::lock_guard<std::mutex> lock(bg.work_mu);
      bg.queue.push_back(Background::Task{chunk, n, forward, std::min(n, total - chunk * n), slot});
      if (!bg.worker.joinable()) bg.worker = std::thread([this] { bg_->run(*this); });
    }
    bg.work_cv.notify_all();
    inflight_.emplace_back(chunk, slot);
    return slot;
  };
  const bool forward = !last_miss_ || c >= *last_miss_;
  std::shared_ptr<Slot> slot;
  for (const auto& [chunk, s] : inflight_) {
    if (chunk == c) slot = s;
  }
  if (!slot) {
    cancel_decoding();
    slot = ask(c, forward);
  }
  slot->wanted = true;
  // Decode the chunk the walk reaches next while the caller works on this one.
  const long long next = forward ? c + 1 : c - 1;
  last_miss_ = c;
  const auto known = [&](const auto& list) {
    return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.first == next; });
  };
  if (next >= 0 && next * n < total && !known(chunks_) && !known(inflight_)) ask(next, forward);
  return slot;
}

cv::Mat FrameSource::color(long long i) {
  if (i < 0 || i >= total) return {};
  const long long n = cfg.chunk_frames;
  const long long c = i / n;
  const long long k = i - c * n;
  std::shared_ptr<Slot> slot;
  auto it = chunks_.begin();
  while (it != chunks_.end() && it->first != c) ++it;
  const bool cached = it != chunks_.end();
  if (cached) {
    chunks_.splice(chunks_.end(), chunks_, it);  // now the most recently used
    slot = chunks_.back().second;
  } else {
    slot = request(c);
  }
  // Frame k as soon as the decoder has delivered it, or the end of the chunk.
  cv::Mat frame;
  long long got = 0;
  bool done = false, complete = false;
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(slot->mu);
    slot->grew.wait(lock, [&] { return k < static_cast<long long>(slot->frames.size()) || slot->done; });
    got = static_cast<long long>(slot->frames.size());
    if (k < got) frame = slot->frames[k];
    done = slot->done;
    complete = slot->complete;
    error = slot->error;
  }
  if (!cached) std::erase_if(inflight_, [&](const auto& e) { return e.first == c; });
  if (frame.empty() && error) {
    // The decode failed (its decoder could not start, or reading broke): the cache stays as it was.
    std::erase_if(chunks_, [&](const auto& e) { return e.first == c; });
    std::rethrow_exception(error);
  }
  if (!cached) {
    chunks_.emplace_back(c, slot);  // also when it is short or empty
    while (static_cast<long long>(chunks_.size()) > cfg.cache_chunks) chunks_.pop_front();
  }
  if (done && got < n && complete) total = std::min(total, c * n + got);
  if (!frame.empty()) return frame;
  // A frame the decoder owed before the video's end: the job cannot go on with a hole in the video.
  if (!complete && i < total) throw TrackError(kMsgCantReadVideo);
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
  for (const auto& [c, slot] : inflight_) {
    if (!slot->wanted) return c;
  }
  return std::nullopt;
}

}  // namespace kovtan::trackpro
