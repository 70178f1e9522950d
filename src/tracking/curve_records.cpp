#include "tracking/curve_records.h"

#include <stdexcept>
#include <string>

#include "common/pycompat.h"

namespace kovtan::trackcurve_records {

double as_number(const Json& value, const char* what) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  throw std::invalid_argument(std::string("'") + what + "' is not a number");
}

double num(const Json& record, const char* key) {
  if (!record.is_object()) throw std::out_of_range(std::string("missing key '") + key + "'");
  auto it = record.find(key);
  if (it == record.end()) throw std::out_of_range(std::string("missing key '") + key + "'");
  return as_number(*it, key);
}

double num_or(const Json& record, const char* key, double fallback) {
  if (!record.is_object()) throw std::out_of_range(std::string("missing key '") + key + "'");
  auto it = record.find(key);
  if (it == record.end()) return fallback;
  return as_number(*it, key);
}

Json rounded(double x, int ndigits) { return Json(pycompat::py_round(x, ndigits)); }

Json six_digits(double x) { return Json(std::stod(pycompat::format_g(x, 6))); }

std::string number_text(const Json& value) {
  if (value.is_number_integer()) return value.dump();
  return pycompat::py_float_str(as_number(value, "value"));
}

}  // namespace kovtan::trackcurve_records
