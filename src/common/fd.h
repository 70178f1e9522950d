// File descriptors: one owning handle, so a descriptor handed from function to function or left behind by an
// early return is closed exactly once; pipes made as a pair of such handles; and whole writes.
// Thread-safety: a UniqueFd is a value like any other (one owner, no locking); write_all may be called from
// any thread.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <string_view>

namespace kovtan {

// Owns one descriptor (or none: -1) and closes it when it goes, is reset, or is assigned over. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it; the handle holds none afterwards.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (once: an interrupted close is not retried, the descriptor is gone either
  // way) and takes `fd` in its place. Returns 0, or the errno value of the close for a caller that must
  // know that buffered data may not have reached the file.
  int reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A new pipe with `flags` (pipe2's: O_CLOEXEC, O_NONBLOCK). Throws std::system_error when none can be made.
Pipe make_pipe(int flags = O_CLOEXEC);

// Writes all of `data`, retrying short and interrupted writes. Returns 0, or the errno value of the write
// that failed (EPIPE when the reader has gone; SIGPIPE is ignored process-wide).
int write_all(int fd, const void* data, std::size_t size);
int write_all(int fd, std::string_view text);

}  // namespace kovtan
