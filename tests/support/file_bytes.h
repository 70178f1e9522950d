// A file's bytes for the tests' checks. Thread-safety: safe from any thread.
#pragma once

#include <string>

namespace kovtan::testing {

// The whole content of a file; throws std::runtime_error naming it when it cannot be read.
std::string read_whole_file(const std::string& path);

}  // namespace kovtan::testing
