#include "common/fd.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kovtan {

int UniqueFd::reset(int fd) noexcept {
  const int old = fd_;
  fd_ = fd;
  if (old < 0 || old == fd) return 0;
  return ::close(old) == 0 ? 0 : errno;
}

Pipe make_pipe(int flags) {
  int fds[2];
  if (::pipe2(fds, flags) != 0) throw std::system_error(errno, std::generic_category(), "cannot make a pipe");
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

int write_all(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // no progress on a descriptor that takes none: do not spin
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int write_all(int fd, std::string_view text) { return write_all(fd, text.data(), text.size()); }

}  // namespace kovtan
