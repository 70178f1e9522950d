// Where the tests find the source tree, the build folder and the programs they run. The paths live in one
// object file only, so every other test object is the same wherever the tree is checked out and the compiler
// cache serves a fresh clone in another folder.
// Thread-safety: the functions return constants and are safe from any thread.
#pragma once

#include <string>

namespace kovtan::testing {

// The repository root (where tests/ and src/ are).
const std::string& source_dir();

// The build folder (bin/, test-tmp/, cached fixtures).
const std::string& binary_dir();

// <build>/bin/kovtan-engine.
const std::string& engine_bin();

// <build>/bin/kovtan-mac-helper.
const std::string& helper_bin();

}  // namespace kovtan::testing
