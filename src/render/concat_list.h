// The piece lists that ffmpeg's concat demuxer reads ("-f concat -safe 0"): one "file '<path>'" line per
// piece, the path absolute and quoted the way the demuxer unquotes it, so a folder name holding a quote
// still lists the right file. Thread-safety: pure apart from reading the working folder; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kovtan::timeline_render {

// `path` between single quotes; a quote inside closes the quoting, is escaped and reopens it ('it'\''s').
std::string concat_quoted(const std::string& path);

// The list's text, pieces in order, each line ended by a line feed. nullopt when a piece's absolute path
// holds a line break, which no list line can carry.
std::optional<std::string> concat_list_text(const std::vector<std::string>& piece_paths);

// Writes `text` to `path`, replacing what was there; false when it could not be written whole.
bool write_list_file(const std::string& path, const std::string& text);

}  // namespace kovtan::timeline_render
