// How the colour grading operations bound their numbers and write them into filter texts, and how they read
// numbers out of JSON effect parameters. Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/pycompat.h"

namespace kovtan::color_grading {

// max(lo, min(hi, v)), each comparison keeping its first operand unless the other is strictly smaller
// (larger): a NaN gives `hi`, an infinity the nearer bound.
double _clamp(double v, double lo, double hi);

using pycompat::fixed;

// A JSON number (or boolean, as 0/1) as a double. Throws std::invalid_argument naming `what` for anything
// else.
double number_value(const Json& value, std::string_view what);

// An effect parameter read with the neutral rule: absent, null, false and zero give 0.0, true gives 1.0, any
// other number itself. Throws std::invalid_argument when `params` is not an object or the value is text, a
// list or a record.
double neutral_param(const Json& params, const std::string& name);

}  // namespace kovtan::color_grading
