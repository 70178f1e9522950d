// Feeds fixed-size raw frames to a child's standard input (an encoder) from a thread of its own, so that the
// caller prepares the next frame while the last one is being written. Frames live in a small ring of
// buffers that the feed owns: the caller takes a free buffer, fills it in place and hands it over; it waits
// only when every buffer is still queued, that is at the encoder's own pace. No frame is copied on the way.
//
// A reader that has gone away (the write fails with EPIPE) ends the writing quietly: hand_over() and
// finish() answer false from then on and later frames are dropped, so the caller can report the encoder's
// own error. Any other write error is kept and rethrown on the caller's thread by the next take(),
// hand_over() or finish().
// Thread-safety: one caller thread uses the feed; the writer thread shares only the queues, under one lock.
// Neither closes the descriptor: the caller closes it after finish() or stop().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kovtan {

class FrameFeed {
 public:
  // `fd`: the write end of the pipe; every frame is `frame_bytes` long; `buffers` (at least 2) frames exist.
  FrameFeed(int fd, std::size_t frame_bytes, std::size_t buffers = 3);
  // Calls stop().
  ~FrameFeed();
  FrameFeed(const FrameFeed&) = delete;
  FrameFeed& operator=(const FrameFeed&) = delete;

  // A free buffer of frame_bytes, waiting while every buffer is queued. Its former contents are undefined.
  unsigned char* take();
  // Queues the buffer of the last take() for writing; false once the reader has gone away.
  bool hand_over();
  // Waits until every queued frame is written (or dropped after the reader went away) and ends the thread;
  // false when the reader went away. Rethrows a write error.
  bool finish();
  // Ends the thread once the write under way returns, dropping queued frames. A write blocks until the
  // reader takes the bytes or goes away: stop a feed whose reader is still running only after it was killed.
  void stop() noexcept;

 private:
  void write_frames();
  void rethrow_error();

  const int fd_;
  const std::size_t frame_bytes_;
  std::vector<std::vector<unsigned char>> buffers_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::size_t> free_;
  std::deque<std::size_t> queued_;
  std::size_t taken_ = 0;
  bool has_taken_ = false;
  bool closing_ = false;   // finish(): write what is queued, then end
  bool stopping_ = false;  // stop(): end now
  bool gone_ = false;
  std::exception_ptr error_;
  std::thread writer_;
};

}  // namespace kovtan
