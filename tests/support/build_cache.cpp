#include "support/build_cache.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>
#include "support/test_paths.h"

namespace kovtan::testing {

namespace fs = std::filesystem;

namespace {

std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}();
  return std::to_string(::getpid()) + "-" + std::to_string(salt) + "-" + std::to_string(counter++);
}

}  // namespace

std::string recipe_key(const std::vector<std::string>& parts) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  for (const auto& part : parts) {
    for (unsigned char c : part) mix(c);
    mix(0);  // keeps {"ab","c"} apart from {"a","bc"}
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

std::string make_unique_dir(const std::string& parent) {
  fs::create_directories(parent);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path dir = fs::path(parent) / (".tmp-" + unique_suffix());
    if (fs::create_directory(dir)) return dir.string();
  }
  throw std::runtime_error("cannot make a temporary folder under " + parent);
}

std::string cached_build_file(const std::string& folder, const std::string& key, const std::string& file_name,
                              const std::function<void(const std::string& temporary_path)>& make) {
  if (file_name.empty() || file_name.find('/') != std::string::npos || file_name[0] == '.') {
    throw std::invalid_argument("bad cached file name '" + file_name + "'");
  }
  const fs::path dir = fs::path(kovtan::testing::binary_dir()) / folder / key;
  const fs::path target = dir / file_name;
  if (fs::exists(target)) return target.string();

  fs::create_directories(dir);
  // The temporary name keeps the file's extension: ffmpeg picks its output format from it.
  const fs::path temporary = dir / (".tmp-" + unique_suffix() + "-" + file_name);
  try {
    make(temporary.string());
    if (!fs::exists(temporary)) throw std::runtime_error("making " + file_name + " left no file");
    fs::rename(temporary, target);
  } catch (...) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    fs::remove(dir, ignored);  // only when empty: a failed recipe leaves no trace
    throw;
  }
  return target.string();
}

}  // namespace kovtan::testing
