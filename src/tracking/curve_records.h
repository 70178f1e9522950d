// Reading and writing the numbers of track-curve records (knots, samples, segments): required keys fail
// with an error naming the key, optional keys take their default, and stored values are rounded the way
// the service reads them (half-even on the exact binary value, or six significant digits).
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace kovtan::trackcurve_records {

// The number under `key`: std::out_of_range "missing key 'k'" when the record lacks it (or is no object),
// std::invalid_argument when the value is not a number (booleans read as 0/1).
double num(const Json& record, const char* key);

// The number under `key`, or `fallback` when the key is missing.
double num_or(const Json& record, const char* key, double fallback);

// A value that is a number (or boolean) as a double; std::invalid_argument naming `what` otherwise.
double as_number(const Json& value, const char* what);

// The value rounded to `ndigits` decimals as a JSON real.
Json rounded(double x, int ndigits);

// The value rounded to six significant digits ("%.6g" read back) as a JSON real.
Json six_digits(double x);

// The text a number shows in a message: integers as they are, reals in their shortest round-trip form.
std::string number_text(const Json& value);

}  // namespace kovtan::trackcurve_records
