#include "compositing/layer_pipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/process.h"

namespace kovtan::compositing {

BrokenPipeError::BrokenPipeError()
    : std::system_error(EPIPE, std::generic_category(), "the layer pipe's reader went away") {}

LayerPipeWriter::LayerPipeWriter(std::string path) : path_(std::move(path)) {}

namespace {

void close_quietly(int fd) {
  while (::close(fd) < 0 && errno == EINTR) {
  }
}

}  // namespace

void LayerPipeWriter::write(const std::vector<FrameBytes>& frames) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (released_) {
      state_ = State::Done;
      throw BrokenPipeError();
    }
    state_ = State::Opening;
  }
  int fd;
  do {
    fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  const int open_errno = errno;
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = fd < 0 ? State::Done : State::Open;
    cv_.notify_all();
  }
  if (fd < 0) throw std::system_error(open_errno, std::generic_category(), "cannot open layer pipe " + path_);
  for (const auto& frame : frames) {
    const char* p = frame ? frame->data() : nullptr;
    size_t left = frame ? frame->size() : 0;
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int e = errno;
        close_quietly(fd);
        {
          std::lock_guard<std::mutex> lock(mu_);
          state_ = State::Done;
        }
        if (e == EPIPE) throw BrokenPipeError();
        throw std::system_error(e, std::generic_category(), "writing layer pipe " + path_);
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::Done;
  if (::close(fd) < 0 && errno != EINTR) {
    throw std::system_error(errno, std::generic_category(), "closing layer pipe " + path_);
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
  int rfd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  lock.lock();
  if (rfd < 0) return;
  cv_.wait(lock, [&] { return state_ != State::Opening; });
  lock.unlock();
  close_quietly(rfd);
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
