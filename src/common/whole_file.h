// Reading a whole file into memory, the one way every subsystem does it. The file is opened without
// blocking (a FIFO with no writer cannot hold the caller) and must be a regular file (links are followed
// unless refused); its size is taken when it is opened, checked against an optional cap before a byte is
// read, and exactly that many bytes are read in 1 MiB pieces, with an optional cancellation test between
// pieces. Thread-safety: a free function; the cancellation test runs on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/errors.h"

namespace kovtan::fsutil {

struct WholeFileOptions {
  // A larger file is refused by its size before it is read, so that something that is no file of the kind
  // asked for (a disk image, a link to a huge file) never fills the memory.
  std::optional<std::uint64_t> max_bytes{};
  // false: a symbolic link at the path itself is refused (a cache someone else could plant links in).
  bool follow_links = true;
  // Asked before each piece; true ends the read with WholeFileError::Reason::cancelled.
  std::function<bool()> cancelled{};
  // How the messages name the file ("the model file /m/x.onnx"); the path itself when empty.
  std::string name{};
};

// Why a whole-file read failed. The message is "<name> <what happened>"; callers with words of their own
// for a reason read reason(), the errno value (0 when none) and the file's size (0 until it is known).
class WholeFileError : public Error {
 public:
  enum class Reason {
    missing, unopenable, unexaminable, folder, not_regular, too_large, unreadable, cut_short, cancelled
  };
  WholeFileError(const std::string& message, Reason reason, int error_number, std::uint64_t size)
      : Error(message), reason_(reason), errno_(error_number), size_(size) {}
  Reason reason() const { return reason_; }
  int error_number() const { return errno_; }
  std::uint64_t size() const { return size_; }

 private:
  Reason reason_;
  int errno_;
  std::uint64_t size_;
};

// The whole content of the regular file at `path`. Throws WholeFileError: a missing path (or, without
// follow_links, a link there), one that cannot be opened or examined, a folder, anything else that is not a
// regular file, a file over max_bytes, a read error, a file that ends before its size while it is read
// (it shrank), and a read ended by `cancelled`.
std::string read_whole_file(const std::string& path, const WholeFileOptions& options = {});

}  // namespace kovtan::fsutil
