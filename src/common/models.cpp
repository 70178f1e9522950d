#include "common/models.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "common/fd.h"
#include "common/job_abort.h"

namespace kovtan::models {
namespace fs = std::filesystem;

std::string program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path().string();
  return exe.parent_path().string();
}

std::string models_dir() {
  const char* env = std::getenv("KOVTAN_MODELS_DIR");
  if (env && *env) return env;
  return (fs::path(program_dir()) / "models").string();
}

std::string model_path(const std::string& model_id) {
  const bool plain = !model_id.empty() && model_id.find_first_of("/\\") == std::string::npos &&
                     model_id != "." && model_id != "..";
  if (!plain) throw std::invalid_argument("not a model id: " + model_id);
  // Token lists and other side files end in _tokens and are text; networks are ONNX.
  const bool text = model_id.size() > 7 && model_id.compare(model_id.size() - 7, 7, "_tokens") == 0;
  return (fs::path(models_dir()) / (model_id + (text ? ".txt" : ".onnx"))).string();
}

bool model_present(const std::string& model_id) {
  std::error_code ec;
  return fs::is_regular_file(model_path(model_id), ec);
}

std::string read_model_bytes(const std::string& path) {
  const std::string file = "the model file " + path;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) throw ModelFileError(file + " is missing", true);
    throw ModelFileError(file + " cannot be opened (" + std::strerror(err) + ")", false);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw ModelFileError(file + " cannot be examined (" + std::strerror(errno) + ")", false);
  if (S_ISDIR(st.st_mode)) throw ModelFileError(file + " is a folder, not a model", false);
  if (!S_ISREG(st.st_mode)) throw ModelFileError(file + " is not a regular file (a device, a pipe or a socket)", false);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxModelFileBytes) {
    throw ModelFileError(file + " holds " + std::to_string(size) + " bytes, more than the " +
                             std::to_string(kMaxModelFileBytes >> 20) + " MiB a model may have",
                         false);
  }
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (job_abort::requested()) throw ModelFileError("reading " + file + " was cancelled", false);
    const ssize_t n = ::read(fd.get(), bytes.data() + done, std::min(kPiece, bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ModelFileError(file + " could not be read (" + std::strerror(errno) + ")", false);
    if (n == 0) {
      throw ModelFileError(file + " ended after " + std::to_string(done) + " of its " + std::to_string(size) +
                               " bytes while it was read",
                           false);
    }
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace kovtan::models
