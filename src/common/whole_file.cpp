#include "common/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/fd.h"

namespace kovtan::fsutil {

std::string read_whole_file(const std::string& path, const WholeFileOptions& options) {
  using Reason = WholeFileError::Reason;
  const std::string& name = options.name.empty() ? path : options.name;
  const auto fail = [&](Reason reason, const std::string& what, int err = 0, std::uint64_t size = 0) {
    const std::string cause = err != 0 ? std::string(" (") + std::strerror(err) + ")" : "";
    const std::string text = reason == Reason::cancelled ? "reading " + name + what : name + what + cause;
    return WholeFileError(text, reason, err, size);
  };
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (options.follow_links ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) throw fail(Reason::missing, " is missing");
    if (err == ELOOP && !options.follow_links) throw fail(Reason::not_regular, " is a link, not a file");
    throw fail(Reason::unopenable, " cannot be opened", err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw fail(Reason::unexaminable, " cannot be examined", errno);
  if (S_ISDIR(st.st_mode)) throw fail(Reason::folder, " is a folder");
  if (!S_ISREG(st.st_mode)) throw fail(Reason::not_regular, " is not a regular file (a device, a pipe or a socket)");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (options.max_bytes && size > *options.max_bytes) {
    throw fail(Reason::too_large,
               " holds " + std::to_string(size) + " bytes, more than the " + std::to_string(*options.max_bytes) +
                   " it may have",
               0, size);
  }
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (options.cancelled && options.cancelled()) throw fail(Reason::cancelled, " was cancelled", 0, size);
    const ssize_t n = ::read(fd.get(), bytes.data() + done, std::min(kPiece, bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fail(Reason::unreadable, " could not be read", errno, size);
    if (n == 0) {
      throw fail(Reason::cut_short,
                 " ended after " + std::to_string(done) + " of its " + std::to_string(size) +
                     " bytes while it was read",
                 0, size);
    }
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace kovtan::fsutil
