#include "mac_helper/line_reader.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <utility>

#include "common/clock.h"

namespace kovtan::mac_helper {
namespace {

constexpr std::size_t kReadBytes = 64 << 10;

}  // namespace

LineReader::LineReader(int fd, std::size_t max_line_bytes, std::function<bool()> stop)
    : fd_(fd), max_(max_line_bytes), stop_(std::move(stop)) {}

// The line of buf_[head_, end), consumed up to `resume`; a dropped line raises instead.
std::optional<std::string> LineReader::take_line(std::size_t end, std::size_t resume) {
  const bool too_long = dropping_ || end - head_ > max_;
  std::string line = too_long ? std::string() : buf_.substr(head_, end - head_);
  head_ = scanned_ = resume;
  dropping_ = false;
  // Consumed text goes once it is the larger part, so each byte is moved a bounded number of times.
  if (head_ > buf_.size() / 2) {
    buf_.erase(0, head_);
    head_ = scanned_ = 0;
  }
  if (too_long) throw LineTooLong();
  return line;
}

std::optional<std::string> LineReader::next() {
  for (;;) {
    if (stop_ && stop_()) return std::nullopt;
    const std::size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::optional<std::string> line = take_line(nl, nl + 1);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return line;
    }
    scanned_ = buf_.size();
    if (dropping_ || scanned_ - head_ > max_) {
      dropping_ = true;
      buf_.clear();
      head_ = scanned_ = 0;
    }
    if (eof_) {
      if (!dropping_ && head_ == buf_.size()) return std::nullopt;
      return take_line(buf_.size(), buf_.size());
    }
    chunk_.resize(kReadBytes);
    const ssize_t n = ::read(fd_, chunk_.data(), chunk_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk_.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace kovtan::mac_helper

namespace kovtan::mac_helper {

std::optional<double> LineReader::closedSince() {
  if (closedAt_) return closedAt_;
  bool closed = eof_;
  if (!closed) {
    // A pipe whose writer has gone reports a hang-up even with lines still in it; a socket, a read hang-up.
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    closed = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
  }
  if (closed) closedAt_ = kovtan::clock().monotonic_s();
  return closedAt_;
}

}  // namespace kovtan::mac_helper
