#include "color/grade_numbers.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace kovtan::color_grading {

double _clamp(double v, double lo, double hi) {
  const double upper = std::min(hi, v);  // v < hi ? v : hi
  return std::max(lo, upper);            // lo < upper ? upper : lo
}

double number_value(const Json& value, std::string_view what) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  throw std::invalid_argument(std::string(what) + " must be a number, not " + value.type_name());
}

double neutral_param(const Json& params, const std::string& name) {
  if (!params.is_object()) {
    throw std::invalid_argument(std::string("colour parameters must be a map of names to numbers, not ") +
                                params.type_name());
  }
  const auto it = params.find(name);
  if (it == params.end() || it->is_null()) return 0.0;
  const double v = number_value(*it, name);
  return v == 0.0 ? 0.0 : v;
}

}  // namespace kovtan::color_grading
