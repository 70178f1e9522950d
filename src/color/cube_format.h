// The .cube 3D LUT text format: reading user files leniently but with a clear message for the first line
// that cannot be used, and writing the files that ffmpeg's lut3d filter reads.
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "color/lut_table.h"

namespace kovtan::color_lut {

// The largest .cube file read: a 65³ table is about 10 MB of text, so anything far beyond this is not a
// table this reader could accept, and it is refused before a byte of it is read.
inline constexpr std::uintmax_t MAX_CUBE_FILE_BYTES = std::uintmax_t{32} << 20;

// A table read from a .cube text, always over the 0..1 input range; `had_domain` tells whether the file
// declared another DOMAIN_MIN/DOMAIN_MAX, so that the table differs from the file's own rows.
struct CubeLut {
  int size = 0;
  LutTable table;
  bool had_domain = false;
};

// Reads a 3D .cube text (UTF-8; an invalid byte sequence reads as U+FFFD) into (size, table). Keywords are
// case-insensitive; TITLE and unknown header lines are skipped. DOMAIN_MIN/DOMAIN_MAX are the table's input
// range, as lut3d reads it: a table with another domain is resampled (trilinearly, at its own size) over
// 0..1, inputs outside the domain taking its nearest edge. Lines are read one at a time and rows past size³
// are counted but not kept, so memory is set by the table. Throws kovtan::LutError naming the first offending
// line (in quoted form), a row holding nan or an infinity (with its row number), a non-finite domain, a 1D
// LUT, a missing size or a wrong entry count.
std::pair<int, LutTable> parse_cube(std::string_view text);
CubeLut read_cube(std::string_view text);

// The same for a file, read in pieces. A file over MAX_CUBE_FILE_BYTES is refused with a LutError before it
// is read; kovtan::Error for a file that cannot be opened or read.
CubeLut read_cube_file(const std::string& path);

// The .cube text of a table: TITLE, LUT_3D_SIZE, the 0..1 domain lines and one row per entry, LF-terminated.
// Double and single quotes and line breaks are dropped from the title, so whatever a document puts in it
// stays one well-formed header line.
std::string format_cube(int size, const LutTable& table, std::string_view title = "Kovtan");

// One data row: each channel with exactly six decimals, correctly rounded with ties to even, "-" kept on
// negative values (also -0.000000), nan / inf / -inf as such, joined by single spaces.
std::string cube_row(const Rgb& entry);

}  // namespace kovtan::color_lut
