#include "media_tools/child_text.h"

#include <filesystem>
#include <vector>

#include "common/pycompat.h"
#include "common/utf8_text.h"

namespace kovtan::tools {
namespace {

constexpr std::size_t kLineCodePoints = 280;

// ffmpeg's report of what it read and wrote, its progress and its closing summary: never the cause.
bool is_noise(std::string_view line) {
  if (line.empty() || line.front() == ' ' || line.front() == '\t') return true;  // stream and metadata details
  for (std::string_view prefix : {"Input #", "Output #", "Stream mapping:", "Press [q]", "frame=", "size=",
                                  "video:", "Conversion failed!"}) {
    if (line.starts_with(prefix)) return true;
  }
  return line.find(" time=") != std::string_view::npos && line.find("bitrate=") != std::string_view::npos;
}

}  // namespace

std::string decode_child_text(std::string_view bytes) {
  std::string lines;
  lines.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    if (bytes[i] == '\r') {
      lines += '\n';
      i += (i + 1 < bytes.size() && bytes[i + 1] == '\n') ? 2 : 1;
    } else {
      lines += bytes[i++];
    }
  }
  return utf8_text::valid(lines);
}

bool mentions_full_disk(std::string_view err) {
  return err.find("No space left on device") != std::string_view::npos;
}

std::string child_failure_text(int returncode, std::string_view err, const std::string& output_path) {
  if (returncode < 0) {
    const int signo = -returncode;
    std::string text = "ffmpeg was stopped by signal " + std::to_string(signo);
    if (signo == 9) text += " (the computer may be out of memory)";
    return text;
  }
  if (mentions_full_disk(err)) {
    std::string folder = std::filesystem::path(output_path).parent_path().string();
    return "the disk holding " + (folder.empty() ? std::string("the work folder") : folder) + " is full";
  }
  // The block of error lines ffmpeg wrote last, from its start, as much as fits: the cause comes first, the
  // general lines after it ("Error initializing output stream 0:0", "Conversion failed!").
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < err.size();) {
    std::size_t stop = err.find('\n', start);
    if (stop == std::string_view::npos) stop = err.size();
    std::string_view line = err.substr(start, stop - start);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    lines.push_back(line);
    start = stop + 1;
  }
  std::size_t last = lines.size();
  while (last > 0 && is_noise(lines[last - 1])) --last;
  std::size_t first = last;
  while (first > 0 && !is_noise(lines[first - 1])) --first;
  std::string text;
  std::size_t used = 0;
  for (std::size_t i = first; i < last; ++i) {
    const std::string line(lines[i]);
    const std::size_t length = pycompat::code_point_count(line);
    if (used + length > kLineCodePoints) {
      if (text.empty()) text = pycompat::cut_code_points(line, kLineCodePoints) + "\n";
      break;
    }
    text += line + "\n";
    used += length;
  }
  if (!text.empty()) return text;
  return "ffmpeg ended with status " + std::to_string(returncode);
}

}  // namespace kovtan::tools
