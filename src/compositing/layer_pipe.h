// Named pipes that carry a pre-rendered layer's raw frames into ffmpeg: `_layer_pipe` makes
// "<tmpdir>/layer_<index>.fifo" and a writer bound to it. The writer's `write` opens the pipe (waiting for
// ffmpeg to open it for reading), writes the frames back to back with nothing between them, and closes it.
// A reader that goes away makes the next write fail with BrokenPipeError (SIGPIPE never ends the process).
// `release` frees a writer whose reader never comes: a write waiting in its open, or starting later, ends
// with BrokenPipeError; a write already connected to a real reader is left to finish with it. A write waiting
// in its open holds a slot of the process's descriptor table; when such waits have taken every slot, release
// still gets its reader through one descriptor the writers of a process keep in reserve while any exists.
// Thread-safety: `write` runs on one writer thread; `release` may be called from any thread at any time.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kovtan::compositing {

// One frame's bytes; a run of identical frames shares one buffer.
using FrameBytes = std::shared_ptr<const std::string>;

// The reader of a layer pipe closed its end (or the writer was released) before every byte was written.
class BrokenPipeError : public std::system_error {
 public:
  BrokenPipeError();
};

// One descriptor held back (on /dev/null) for release(), shared by every writer alive.
class DescriptorReserve;

class LayerPipeWriter {
 public:
  explicit LayerPipeWriter(std::string path);

  // Throws BrokenPipeError as above, std::system_error for any other open, write or close failure; the
  // pipe is closed before it throws.
  void write(const std::vector<FrameBytes>& frames);
  void release();
  const std::string& path() const { return path_; }
  // True while a write waits in its open for a reader.
  bool waiting_for_reader();

 private:
  enum class State { Idle, Opening, Open, Done };
  std::string path_;
  std::shared_ptr<DescriptorReserve> reserve_;
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Idle;
  bool released_ = false;
};

// Creates the named pipe (mode 0666 less the umask) and returns its path and writer. Throws
// std::system_error when it cannot be made (the path exists, the folder is missing or not writable).
std::pair<std::string, std::shared_ptr<LayerPipeWriter>> _layer_pipe(const std::string& tmpdir, long long index);

}  // namespace kovtan::compositing
