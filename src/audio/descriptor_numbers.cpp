#include "audio/descriptor_numbers.h"

#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "common/pycompat.h"

namespace kovtan::audio {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_digit_or_point(char c) { return is_digit(c) || c == '.'; }

}  // namespace

std::string shortest(double x) { return pycompat::py_float_str(x); }

std::string number_text(const Json& value) {
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) return shortest(value.get<double>());
  throw std::invalid_argument("expected a number, got " + value.dump());
}

double clamp_hi_first(double x, double lo, double hi) {
  const double upper = x < hi ? x : hi;
  return upper > lo ? upper : lo;
}

double decimal_run_value(std::string_view run, std::string_view what) {
  std::size_t i = 0;
  if (i < run.size() && run[i] == '-') ++i;
  std::size_t digits = 0, points = 0, others = 0;
  for (std::size_t j = i; j < run.size(); ++j) {
    if (is_digit(run[j])) {
      ++digits;
    } else if (run[j] == '.') {
      ++points;
    } else {
      ++others;
    }
  }
  if (digits == 0 || points > 1 || others > 0) {
    throw std::invalid_argument("could not convert string to float: '" + std::string(run) + "' (" +
                                std::string(what) + ")");
  }
  return std::strtod(std::string(run).c_str(), nullptr);
}

std::size_t digit_point_run(std::string_view text, std::size_t pos) {
  std::size_t n = 0;
  while (pos + n < text.size() && is_digit_or_point(text[pos + n])) ++n;
  return n;
}

std::size_t signed_digit_point_run(std::string_view text, std::size_t pos) {
  const std::size_t sign = (pos < text.size() && text[pos] == '-') ? 1 : 0;
  const std::size_t run = digit_point_run(text, pos + sign);
  return run == 0 ? 0 : sign + run;
}

std::optional<std::string_view> find_key_run(std::string_view text, std::string_view key, std::size_t from) {
  for (std::size_t at = text.find(key, from); at != std::string_view::npos; at = text.find(key, at + 1)) {
    const std::size_t start = at + key.size();
    const std::size_t run = digit_point_run(text, start);
    if (run > 0) return text.substr(start, run);
  }
  return std::nullopt;
}

}  // namespace kovtan::audio
