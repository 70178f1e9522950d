#include "speech/audio_decode.h"

#include <poll.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "common/process.h"
#include "common/pycompat.h"
#include "media_tools/child_text.h"

namespace kovtan::speech {
namespace {

static_assert(std::endian::native == std::endian::little, "s16le output is read in place");

// Samples sit on the recording's clock, the one an editor shows beside the picture: sound that starts
// after the file's start, and holes in it, come out as silence instead of being closed up, so sample k is
// heard at k / SAMPLE_RATE seconds from the start of the recording. A hole from 20 ms on is kept (by
// default ffmpeg would close up to 0.1 s, which would move the words after it by more than a word's
// timing allows). Sound that starts with the file and runs without holes passes unchanged.
constexpr const char* kOnTheRecordingsClock = "aresample=async=1:min_hard_comp=0.02:first_pts=0";

std::vector<std::string> decode_args(const std::string& path, std::optional<double> max_seconds) {
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-map", "0:a:0?",
                                   "-vn", "-af", kOnTheRecordingsClock, "-ac", "1", "-ar", std::to_string(SAMPLE_RATE)};
  if (max_seconds && *max_seconds != 0.0) {
    args.push_back("-t");
    args.push_back(pycompat::py_float_str(*max_seconds));
  }
  args.insert(args.end(), {"-f", "s16le", "-"});
  return args;
}

// Standard error is kept as a bounded window of its last bytes: enough for the characters reported even
// when every one of them takes four bytes.
constexpr size_t kStderrKeepBytes = DECODE_STDERR_TAIL_CHARS * 4;

void keep_tail(std::string& tail, const char* data, size_t n) {
  tail.append(data, n);
  if (tail.size() > 2 * kStderrKeepBytes) tail.erase(0, tail.size() - kStderrKeepBytes);
}

// Reads both pipes together until both end, so neither can fill up and stall ffmpeg. The samples land
// straight in their final buffer.
void drain(process::Child& child, Samples& samples, size_t& bytes, std::string& err_tail) {
  int out_fd = child.stdout_fd(), err_fd = child.stderr_fd();
  std::vector<char> err_buf(16384);
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[2];
    nfds_t count = 0;
    if (out_fd >= 0) fds[count++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[count++] = {err_fd, POLLIN, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("reading the audio decoder failed: ") + std::strerror(errno));
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (fds[k].fd == out_fd) {
        if (samples.size() * 2 < bytes + 65536) samples.resize(std::max<size_t>(65536, samples.size() * 2));
        char* base = reinterpret_cast<char*>(samples.data());
        ssize_t got = ::read(out_fd, base + bytes, samples.size() * 2 - bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          child.close_stdout();
          out_fd = -1;
        } else {
          bytes += static_cast<size_t>(got);
        }
      } else {
        ssize_t got = ::read(err_fd, err_buf.data(), err_buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          child.close_stderr();
          err_fd = -1;
        } else {
          keep_tail(err_tail, err_buf.data(), static_cast<size_t>(got));
        }
      }
    }
  }
}

}  // namespace

DecodedAudio decode_audio(const std::string& path, std::optional<double> max_seconds) {
  process::LaunchOptions opts;
  opts.in = process::Stdio::Inherit;  // never read: -nostdin
  opts.out = process::Stdio::Pipe;
  opts.err = process::Stdio::Pipe;
  auto child = process::launch(decode_args(path, max_seconds), opts);

  DecodedAudio result;
  size_t bytes = 0;
  std::string err_tail;
  try {
    drain(*child, result.samples, bytes, err_tail);
  } catch (...) {
    child->kill();
    child->wait();
    throw;
  }
  result.returncode = child->wait();
  result.samples.resize(bytes / 2);  // a trailing odd byte is no sample
  result.stderr_tail = pycompat::last_code_points(tools::decode_child_text(err_tail), DECODE_STDERR_TAIL_CHARS);
  return result;
}

std::vector<float> _to_float(std::span<const int16_t> samples) {
  std::vector<float> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) / 32768.0f;
  return out;
}

}  // namespace kovtan::speech
