// Path text rules of the media tools: the absolute form that keys the probe cache and decides whether an
// ffmpeg run edits its input in place, and the split of a path into base and extension.
// Thread-safety: pure functions of their arguments and the current working folder.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kovtan::tools {

// `path` made absolute against the working folder and normalised as text: repeated separators and "."
// segments disappear, ".." removes the segment before it (never climbing above the root). Symbolic links
// are not resolved and letter case is kept, so two spellings match only when they normalise alike.
std::string absolute_path(std::string_view path);

// Normalises an absolute or relative path as text only (no working folder involved).
std::string normalize_path(std::string_view path);

// Base and extension: the extension is the final component's suffix from its last "." (dot included),
// empty when the component has no dot other than leading ones. "/w/x.tar.gz" -> {"/w/x.tar", ".gz"},
// "/w/.hidden" -> {"/w/.hidden", ""}, "/w/a.b/clip" -> {"/w/a.b/clip", ""}.
std::pair<std::string, std::string> split_extension(std::string_view path);

}  // namespace kovtan::tools
