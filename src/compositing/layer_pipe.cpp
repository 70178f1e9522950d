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

// Writers waiting in their opens each hold a slot of the descriptor table until a reader comes. When they
// have taken every slot (a render of many layers under a low limit), the reader that release() opens to
// free them could not be had, the writers would wait for ever, and the failed render could neither post its
// failure nor remove its folder. So one slot is kept in reserve and given up for that reader.
class DescriptorReserve {
 public:
  DescriptorReserve() { refill(); }

  // `path` opened for reading without blocking; when the table is full, in the reserved slot.
  UniqueFd open_reader(const std::string& path) {
    UniqueFd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (reader || errno != EMFILE) return reader;
    std::lock_guard<std::mutex> lock(mu_);
    held_.reset();
    reader.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    return reader;
  }

  // Takes the slot back once one is free again.
  void refill() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!held_) held_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }

  // The reserve of the writers alive now, made when there is none.
  static std::shared_ptr<DescriptorReserve> shared() {
    static std::mutex mu;
    static std::weak_ptr<DescriptorReserve> current;
    std::lock_guard<std::mutex> lock(mu);
    std::shared_ptr<DescriptorReserve> reserve = current.lock();
    if (!reserve) {
      reserve = std::make_shared<DescriptorReserve>();
      current = reserve;
    }
    return reserve;
  }

 private:
  std::mutex mu_;
  UniqueFd held_;
};

LayerPipeWriter::LayerPipeWriter(std::string path) : path_(std::move(path)), reserve_(DescriptorReserve::shared()) {}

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
  {
    const UniqueFd reader = reserve_->open_reader(path_);
    lock.lock();
    if (!reader) return;
    cv_.wait(lock, [&] { return state_ != State::Opening; });
    lock.unlock();
  }
  reserve_->refill();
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
