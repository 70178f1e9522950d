#include "media_tools/media_paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kovtan::tools {
namespace {

std::string working_folder() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return buf.data();
    if (errno != ERANGE) throw std::runtime_error(std::string("cannot read the working folder: ") + std::strerror(errno));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string normalize_path(std::string_view path) {
  if (path.empty()) return ".";
  // POSIX leaves the meaning of exactly two leading slashes to the system, so they are kept as written.
  size_t leading = path.find_first_not_of('/');
  if (leading == std::string_view::npos) leading = path.size();
  std::string prefix = leading == 0 ? "" : (leading == 2 ? "//" : "/");

  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    pos = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (prefix.empty()) {
        parts.push_back(seg);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = prefix;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string absolute_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return normalize_path(path);
  std::string joined = working_folder();
  if (!path.empty()) joined += "/" + std::string(path);
  return normalize_path(joined);
}

std::pair<std::string, std::string> split_extension(std::string_view path) {
  size_t name_start = path.rfind('/');
  name_start = name_start == std::string_view::npos ? 0 : name_start + 1;
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot < name_start) return {std::string(path), ""};
  // Dots that open the name (".hidden", "..x") make no extension.
  size_t first_other = path.find_first_not_of('.', name_start);
  if (first_other == std::string_view::npos || dot < first_other) return {std::string(path), ""};
  return {std::string(path.substr(0, dot)), std::string(path.substr(dot))};
}

}  // namespace kovtan::tools
