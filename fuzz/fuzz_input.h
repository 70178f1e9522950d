// Small pieces every harness shares: the input as text, the size cap, and a file that holds the input for
// readers that take a path. Thread-safety: a harness runs one input at a time.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <optional>
#include <string_view>

#include "common/json.h"

namespace kovtan::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input read as the engine reads a JSON text; nullopt when it is not one.
inline std::optional<kovtan::Json> json_input(const uint8_t* data, size_t size) {
  try {
    return kovtan::json::parse_strict(as_text(data, size));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An anonymous in-memory file holding the input, opened once per process and rewritten per input, so a
// reader that wants a path reads exactly these bytes through /proc/self/fd without touching the disk.
class InputFile {
 public:
  InputFile() : fd_(memfd_create("fuzz-input", 0)) {
    if (fd_ < 0) std::abort();
  }
  std::string write(std::string_view bytes) {
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
      std::abort();
    lseek(fd_, 0, SEEK_SET);
    return "/proc/self/fd/" + std::to_string(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A property of the parser's answer does not hold: stop with the reason so libFuzzer keeps the input.
[[noreturn]] inline void property_broken(const char* what) {
  (void)!::write(2, what, std::char_traits<char>::length(what));
  (void)!::write(2, "\n", 1);
  std::abort();
}

}  // namespace kovtan::fuzz
