// Command lines from a file descriptor (the desktop server's standard input). Each byte is looked at once
// however the lines arrive, so reading takes time in proportion to the input. A line longer than the limit
// is never held whole: it is read to its end and dropped, and next() raises LineTooLong for it once; the
// lines after it are served as usual.
// Thread-safety: one reader per descriptor, used from one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "mac_helper/state.h"

namespace kovtan::mac_helper {

inline constexpr std::size_t kMaxCommandLineBytes = std::size_t{16} << 20;

// The error reply's sentence for a line past the limit.
class LineTooLong : public Fail {
 public:
  LineTooLong() : Fail("The command line is too long.") {}
};

class LineReader {
 public:
  // `stop` is asked before each read; true ends the lines as the end of input does.
  explicit LineReader(int fd, std::size_t max_line_bytes = kMaxCommandLineBytes, std::function<bool()> stop = {});

  // The next line without its line feed (and a carriage return before it); the text after the last line feed
  // when the input ends without one; nullopt at the end of input. Raises LineTooLong for a line whose bytes
  // before its line feed (or the end of input) number more than the limit, after dropping it.
  std::optional<std::string> next();

  // When the writer closed the input, as first seen (seconds on kovtan::clock()'s monotonic clock); nullopt
  // while it is open. Looks without reading, so lines still waiting are served as usual.
  std::optional<double> closedSince();

 private:
  std::optional<std::string> take_line(std::size_t end, std::size_t resume);

  int fd_;
  std::size_t max_;
  std::function<bool()> stop_;
  std::string chunk_;        // what one read brings
  std::string buf_;
  std::size_t head_ = 0;     // where the unread text starts in buf_
  std::size_t scanned_ = 0;  // bytes before this hold no line feed
  bool dropping_ = false;    // inside a line past the limit: nothing of it is kept
  bool eof_ = false;
  std::optional<double> closedAt_;
};

}  // namespace kovtan::mac_helper
