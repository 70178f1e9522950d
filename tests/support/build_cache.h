// Files the tests make on first use and keep in the build folder (media fixtures, tiny models). A file is
// made under a temporary name beside its final place and renamed into place, so test processes running at
// once never see half a file; two of them may both make it, and the last rename wins with equal content.
// Thread-safety: safe from any thread and any number of processes.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kovtan::testing {

// <build>/<folder>/<key>/<file_name>: made by `make(temporary_path)` when missing. `key` names the recipe
// (see recipe_key), so a changed recipe gets a fresh file instead of a stale one. Whatever `make` throws
// propagates, and its temporary file is removed.
std::string cached_build_file(const std::string& folder, const std::string& key, const std::string& file_name,
                              const std::function<void(const std::string& temporary_path)>& make);

// A short stable hex digest of a recipe's parts (FNV-1a 64), for the cache key.
std::string recipe_key(const std::vector<std::string>& parts);

// A fresh, empty, uniquely named folder under `parent` (created when missing).
std::string make_unique_dir(const std::string& parent);

}  // namespace kovtan::testing
