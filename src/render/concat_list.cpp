#include "render/concat_list.h"

#include <filesystem>
#include <fstream>

namespace kovtan::timeline_render {

std::string concat_quoted(const std::string& path) {
  std::string out = "'";
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::optional<std::string> concat_list_text(const std::vector<std::string>& piece_paths) {
  std::string text;
  for (const auto& piece : piece_paths) {
    const std::string absolute = std::filesystem::absolute(piece).string();
    if (absolute.find_first_of("\r\n") != std::string::npos) return std::nullopt;
    text += "file " + concat_quoted(absolute) + "\n";
  }
  return text;
}

bool write_list_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace kovtan::timeline_render
