// The non-finite values the tests feed to numeric inputs.
#pragma once

#include <limits>

namespace kovtan::testing {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace kovtan::testing
