#include "compositing/layer_pipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/fd.h"
#include "common/process.h"

namespace kovtan::compositing {

BrokenPipeError::BrokenPipeError()
    : std::system_error(EPIPE, std::generic_category(), "the layer pipe's reader went away") {}

LayerPipeWriter::LayerPipeWriter(std::string path) : path_(std::move(path)) {}

void LayerPipeWriter::write(const std::vector<FrameBytes>& frames) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (released_) {
      state_ = State::Done;
      throw BrokenPipeError();
    }
    state_ = State::Opening;
  }
  UniqueFd fd;
  do {
    fd.reset(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  const int open_errno = errno;
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = fd ? State::Open : State::Done;
    cv_.notify_all();
  }
  if (!fd) throw std::system_error(open_errno, std::generic_category(), "cannot open layer pipe " + path_);
  for (const auto& frame : frames) {
    if (!frame) continue;
    if (const int e = write_all(fd.get(), frame->data(), frame->size())) {
      fd.reset();
      {
        std::lock_guard<std::mutex> lock(mu_);
        state_ = State::Done;
      }
      if (e == EPIPE) throw BrokenPipeError();
      throw std::system_error(e, std::generic_category(), "writing layer pipe " + path_);
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::Done;
  // An interrupted close has closed the descriptor all the same.
  if (const int e = fd.reset(); e != 0 && e != EINTR) {
    throw std::system_error(e, std::generic_category(), "closing layer pipe " + path_);
  }
}

bool LayerPipeWriter::waiting_for_reader() {
  std::lock_guard<std::mutex> lock(mu_);
  return state_ == State::Opening;
}

void LayerPipeWriter::release() {
  std::unique_lock<std::mutex> lock(mu_);
  released_ = true;
  if (state_ != State::Opening) return;
  // The writer waits in its open (or is about to enter it): become its reader for a moment, so the open
  // returns, then leave, so its first write meets a pipe without readers.
  lock.unlock();
  const UniqueFd reader(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  lock.lock();
  if (!reader) return;
  cv_.wait(lock, [&] { return state_ != State::Opening; });
  lock.unlock();
}

std::pair<std::string, std::shared_ptr<LayerPipeWriter>> _layer_pipe(const std::string& tmpdir, long long index) {
  process::ignore_sigpipe();
  std::string path = (std::filesystem::path(tmpdir) / ("layer_" + std::to_string(index) + ".fifo")).string();
  if (::mkfifo(path.c_str(), 0666) < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot create layer pipe " + path);
  }
  return {path, std::make_shared<LayerPipeWriter>(path)};
}

}  // namespace kovtan::compositing
