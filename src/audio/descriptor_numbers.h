// How numbers enter and leave the audio filter texts: fixed decimals as printf's %.nf prints a double, the
// shortest round-trip form, document numbers kept in their kind, the builders' clamp, and reading back the
// digit-and-point runs that the descriptors carry.
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/pycompat.h"

namespace kovtan::audio {

using pycompat::fixed;

// The shortest text that reads back as x, with ".0" on whole values and exponent form below 1e-4 or from
// 1e16 on ("-1.0", "0.25", "1e-05").
std::string shortest(double x);

// A document number as written: an integer as its digits, a real in shortest form. Throws
// std::invalid_argument for anything that is not a number.
std::string number_text(const Json& value);

// max(lo, min(hi, x)) with the comparisons the builders use: the upper bound first, so NaN gives `hi`.
double clamp_hi_first(double x, double lo, double hi);

// Reads a run captured by "-?[0-9.]+" as a real ("5." and ".5" are numbers). Throws std::invalid_argument
// naming `what` when the run is not one ("1.2.3", ".", "-").
double decimal_run_value(std::string_view run, std::string_view what);

// Length of the longest run of ASCII digits and points at `pos` of `text` (0 when there is none).
std::size_t digit_point_run(std::string_view text, std::size_t pos);

// Length of "-?[0-9.]+" at `pos`: an optional minus, then a non-empty digit-and-point run; 0 when absent.
std::size_t signed_digit_point_run(std::string_view text, std::size_t pos);

// The first "<key>[0-9.]+" in `text`, from `from` on: the captured run, or nullopt.
std::optional<std::string_view> find_key_run(std::string_view text, std::string_view key, std::size_t from = 0);

}  // namespace kovtan::audio
