#include "support/file_bytes.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kovtan::testing {

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kovtan::testing
