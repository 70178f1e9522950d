#include "support/test_paths.h"

namespace kovtan::testing {

const std::string& source_dir() {
  static const std::string dir = KOVTAN_SOURCE_DIR;
  return dir;
}

const std::string& binary_dir() {
  static const std::string dir = KOVTAN_BINARY_DIR;
  return dir;
}

const std::string& engine_bin() {
  static const std::string path = binary_dir() + "/bin/kovtan-engine";
  return path;
}

const std::string& helper_bin() {
  static const std::string path = binary_dir() + "/bin/kovtan-mac-helper";
  return path;
}

}  // namespace kovtan::testing
