// The reading and writing rules the engine's documents and messages follow: which JSON values read as false,
// whole-number and real conversion of JSON values, half-even rounding on the exact binary value, quoted
// literals in messages, text cut by code points, Unicode case mapping and %g / real number text.
// Thread-safety: all functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace kovtan::pycompat {

// null, false, 0, 0.0, -0.0, "", [] and {} read as false; everything else (NaN included) as true.
bool reads_as_false(const Json& value);

// `value` unless it reads as false, else `fallback` (a document's "value or fallback"); a copy of the one
// chosen, its number kind kept.
Json py_or(const Json& value, const Json& fallback);

// Whole number of a value: integers as they are (nullopt beyond the signed 64-bit range), reals truncated
// toward zero (NaN/infinite/out of range: nullopt), false/true as 0/1, a text holding a decimal integer
// with optional sign, surrounding whitespace and single underscores between digits ("12", " -3 ", "1_000").
// Anything else: nullopt.
std::optional<long long> to_int(const Json& value);

// Real number of a value: numbers, false/true as 0.0/1.0, texts holding a decimal real ("1e3", " .5 ",
// "-inf", "Infinity", "nan", case-insensitive words). Anything else: nullopt.
std::optional<double> to_float(const Json& value);

// x rounded to ndigits decimals (negative: tens, hundreds, ...), half-even on the exact binary value, so
// 2.675 -> 2.67 and 2.5 -> 2.0 at 0 digits. NaN, infinities, zeros and huge ndigits come back unchanged.
// Throws std::overflow_error when the rounded value is too large for a double.
double py_round(double x, int ndigits);

// x rounded to a whole number, half-even. Throws std::invalid_argument for NaN and std::overflow_error for
// infinities and values outside the signed 64-bit range.
long long py_round_int(double x);

// The quoted literal of a text as messages show it: 'a b', "it's", '\u200b', 'café'. Quote ' unless the text
// has ' and no ". Escapes \\, the quote, \n \r \t, C0 controls and DEL as \xNN, and every other non-printable
// code point (controls, format, separators other than ' ', private use, unassigned) as \xNN, \uNNNN or
// \UNNNNNNNN. Each byte of invalid UTF-8 shows as the escape of U+DC80..U+DCFF ('\udcff').
std::string py_repr(std::string_view utf8);

// The first n code points of a text (text[:n]); an invalid UTF-8 byte counts as one code point.
std::string cut_code_points(std::string_view utf8, std::size_t n);
// The last n code points of a text (text[-n:], all of it when shorter; nothing for n = 0), counted the same way.
std::string last_code_points(std::string_view utf8, std::size_t n);
std::size_t code_point_count(std::string_view utf8);

// Full Unicode case mapping, independent of any locale ("ß" -> "SS", "İ" -> "i̇", final sigma kept).
// Invalid UTF-8 comes back as U+FFFD.
std::string lower(std::string_view utf8);
std::string upper(std::string_view utf8);

// "%.{precision}g" % x: "0.1", "1e-05", "1e+06", "-0", "inf", "-inf", "nan". Throws std::invalid_argument
// for a negative precision.
std::string format_g(double x, int precision = 6);

// x with exactly `decimals` digits after the point, as printf's "%.nf" writes it: correctly rounded from the
// exact double, an exact tie going to the even digit; a negative value that rounds to zero keeps its minus
// sign (-0.000). No point at 0 decimals.
std::string fixed(double x, int decimals);

// str(x) of a real: shortest round-trip digits, ".0" on whole numbers, exponent form when the decimal
// exponent is below -4 or at least 16: "100.0", "1e+16", "1e-05", "-0.0", "inf", "-inf", "nan".
std::string py_float_str(double x);

}  // namespace kovtan::pycompat
