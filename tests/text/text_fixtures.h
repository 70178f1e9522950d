// Shared by the text tests: the engine's fonts folder of this build (bin/fonts, put there by the build) as
// the process's fonts folder, font files of the system's font packages, and small image helpers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <opencv2/core.hpp>

#include "support/test_paths.h"

namespace kovtan::motion_graphics::test {

inline const std::string kBuildFonts = kovtan::testing::binary_dir() + "/bin/fonts";
// Set before any test asks for a font: the process-wide tables read it once.
inline const bool kFontsDirSet = (::setenv("KOVTAN_FONTS_DIR", kBuildFonts.c_str(), 1), true);

inline const std::string kInterVariable = "/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf";
inline const std::string kNotoArabicBold = "/usr/share/fonts/truetype/noto/NotoSansArabic-Bold.ttf";

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Sum of the alpha channel: how much ink a drawing left.
inline double ink(const cv::Mat& rgba) {
  cv::Mat a;
  cv::extractChannel(rgba, a, 3);
  return cv::sum(a)[0];
}

}  // namespace kovtan::motion_graphics::test
