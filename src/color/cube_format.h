// The .cube 3D LUT text format: reading user files leniently but with a clear message for the first line
// that cannot be used, and writing the files that ffmpeg's lut3d filter reads.
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "color/lut_table.h"

namespace kovtan::color_lut {

// Reads a 3D .cube text (UTF-8; an invalid byte sequence reads as U+FFFD) into (size, table). Keywords are
// case-insensitive; TITLE and unknown header lines are skipped; DOMAIN_MIN/DOMAIN_MAX other than 0..1 rescale
// the entries into 0..1 without clamping. Throws kovtan::LutError naming the first offending line (in quoted
// form), a 1D LUT, a missing size or a wrong entry count.
std::pair<int, LutTable> parse_cube(std::string_view text);

// The .cube text of a table: TITLE, LUT_3D_SIZE, the 0..1 domain lines and one row per entry, LF-terminated.
// Double and single quotes and line breaks are dropped from the title, so whatever a document puts in it
// stays one well-formed header line.
std::string format_cube(int size, const LutTable& table, std::string_view title = "Kovtan");

// One data row: each channel with exactly six decimals, correctly rounded with ties to even, "-" kept on
// negative values (also -0.000000), nan / inf / -inf as such, joined by single spaces.
std::string cube_row(const Rgb& entry);

}  // namespace kovtan::color_lut
