#include "common/frame_feed.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "common/fd.h"

namespace kovtan {

namespace {

// Writes all of `data`; false when the reader has gone (its end closed).
bool write_frame(int fd, const unsigned char* data, std::size_t size) {
  const int err = write_all(fd, data, size);
  if (err == EPIPE) return false;
  if (err != 0) throw std::system_error(err, std::generic_category(), "writing frames to the encoder");
  return true;
}

}  // namespace

FrameFeed::FrameFeed(int fd, std::size_t frame_bytes, std::size_t buffers)
    : fd_(fd), frame_bytes_(frame_bytes), buffers_(std::max<std::size_t>(buffers, 2)) {
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    buffers_[i].resize(frame_bytes_);
    free_.push_back(i);
  }
  writer_ = std::thread([this] { write_frames(); });
}

FrameFeed::~FrameFeed() { stop(); }

void FrameFeed::write_frames() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || closing_ || !queued_.empty(); });
    if (stopping_ || queued_.empty()) return;
    const std::size_t i = queued_.front();
    const bool write = !gone_ && !error_;
    lock.unlock();
    bool delivered = true;
    std::exception_ptr failure;
    if (write) {
      try {
        delivered = write_frame(fd_, buffers_[i].data(), frame_bytes_);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    lock.lock();
    queued_.pop_front();
    free_.push_back(i);
    if (!delivered) gone_ = true;
    if (failure && !error_) error_ = failure;
    changed_.notify_all();
  }
}

void FrameFeed::rethrow_error() {
  if (error_) std::rethrow_exception(error_);
}

unsigned char* FrameFeed::take() {
  std::unique_lock<std::mutex> lock(mu_);
  if (has_taken_) throw std::logic_error("FrameFeed::take: the last buffer taken was not handed over");
  changed_.wait(lock, [this] { return !free_.empty() || error_; });
  rethrow_error();
  taken_ = free_.back();
  free_.pop_back();
  has_taken_ = true;
  return buffers_[taken_].data();
}

bool FrameFeed::hand_over() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!has_taken_) throw std::logic_error("FrameFeed::hand_over: no buffer was taken");
  has_taken_ = false;
  queued_.push_back(taken_);
  changed_.notify_all();
  rethrow_error();
  return !gone_;
}

bool FrameFeed::finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    changed_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
  std::lock_guard<std::mutex> lock(mu_);
  rethrow_error();
  return !gone_;
}

void FrameFeed::stop() noexcept {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
}

}  // namespace kovtan
