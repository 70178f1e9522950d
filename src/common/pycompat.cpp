#include "common/pycompat.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace kovtan::pycompat {
namespace {

// Doubles in [-2^63, 2^63) convert to long long without overflow.
constexpr double kTwoPow63 = 9223372036854775808.0;

std::optional<long long> whole_double(double t) {
  if (!(t >= -kTwoPow63 && t < kTwoPow63)) return std::nullopt;
  return static_cast<long long>(t);
}

// ---- code points -------------------------------------------------------------------------------------

// The code point at `i`, advancing `i`. A byte that does not start a well-formed sequence reads as one code
// point U+DC80..U+DCFF, so broken text still has a length and an escaped form instead of failing.
UChar32 next_code_point(std::string_view text, std::size_t& i) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t start = i;
  UChar32 c;
  U8_NEXT(bytes, i, text.size(), c);
  if (c < 0) {
    i = start + 1;
    return 0xdc00 + bytes[start];
  }
  return c;
}

// Whitespace as number texts are trimmed: ASCII space, \t \n \v \f \r, and any non-ASCII code point of
// bidirectional class WS, B, S or category Zs (U+0085, U+00A0, U+2028, U+3000, ...).
bool is_number_space(UChar32 c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  const auto dir = u_charDirection(c);
  return dir == U_WHITE_SPACE_NEUTRAL || dir == U_BLOCK_SEPARATOR || dir == U_SEGMENT_SEPARATOR ||
         u_charType(c) == U_SPACE_SEPARATOR;
}

// A number text in ASCII: any decimal digit (Arabic-Indic, full-width, ...) becomes 0-9 and surrounding
// whitespace goes. nullopt when the text has other non-ASCII code points or is not valid UTF-8.
std::optional<std::string> ascii_number_text(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    UChar32 c;
    U8_NEXT(bytes, i, text.size(), c);
    if (c < 0) return std::nullopt;
    if (is_number_space(c)) {
      out += ' ';
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
      out += static_cast<char>('0' + u_charDigitValue(c));
    } else {
      return std::nullopt;
    }
  }
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes `digit (["_"] digit)*` off the front of `s` and returns the digits without underscores ("" if none).
std::string take_digits(std::string_view& s) {
  std::string digits;
  std::size_t i = 0;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      digits += s[i++];
    } else if (s[i] == '_' && !digits.empty() && i + 1 < s.size() && is_digit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  s.remove_prefix(i);
  return digits;
}

// Takes an optional sign off the front of `s`; true when it was '-'.
bool take_sign(std::string_view& s) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
  const bool negative = s[0] == '-';
  s.remove_prefix(1);
  return negative;
}

std::optional<long long> int_from_text(std::string_view raw) {
  const auto ascii = ascii_number_text(raw);
  if (!ascii) return std::nullopt;
  std::string_view s = *ascii;
  const bool negative = take_sign(s);
  const std::string digits = take_digits(s);
  if (digits.empty() || !s.empty()) return std::nullopt;
  const std::string text = (negative ? "-" : "") + digits;
  long long value = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc()) return std::nullopt;  // beyond 64 bits
  return value;
}

bool equals_lower(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = (s[i] >= 'A' && s[i] <= 'Z') ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != word[i]) return false;
  }
  return true;
}

// A decimal real that does not fit a double: its decimal exponent says whether it overflowed or underflowed.
double out_of_range_real(bool negative, const std::string& mantissa, std::size_t int_len, std::string_view exp_digits,
                         bool exp_negative) {
  const auto first = mantissa.find_first_not_of('0');
  long long exponent = exp_digits.size() > 12 ? 1'000'000'000'000LL : 0;
  if (exponent == 0) std::from_chars(exp_digits.data(), exp_digits.data() + exp_digits.size(), exponent);
  if (exp_negative) exponent = -exponent;
  const long long decimal_exponent = static_cast<long long>(int_len) - 1 - static_cast<long long>(first) + exponent;
  const double magnitude = decimal_exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

std::optional<double> float_from_text(std::string_view raw) {
  const auto ascii = ascii_number_text(raw);
  if (!ascii) return std::nullopt;
  std::string_view s = *ascii;
  const bool negative = take_sign(s);
  const double sign = negative ? -1.0 : 1.0;
  if (equals_lower(s, "inf") || equals_lower(s, "infinity")) return sign * std::numeric_limits<double>::infinity();
  if (equals_lower(s, "nan")) return sign * std::numeric_limits<double>::quiet_NaN();

  const std::string int_digits = take_digits(s);
  std::string frac_digits;
  const bool has_point = !s.empty() && s[0] == '.';
  if (has_point) {
    s.remove_prefix(1);
    frac_digits = take_digits(s);
  }
  if (int_digits.empty() && frac_digits.empty()) return std::nullopt;
  std::string exp_digits;
  bool exp_negative = false;
  if (!s.empty() && (s[0] == 'e' || s[0] == 'E')) {
    s.remove_prefix(1);
    exp_negative = take_sign(s);
    exp_digits = take_digits(s);
    if (exp_digits.empty()) return std::nullopt;
  }
  if (!s.empty()) return std::nullopt;

  const std::string mantissa = int_digits + frac_digits;
  std::string text = (negative ? "-" : "") + (int_digits.empty() ? "0" : int_digits) + "." + frac_digits;
  if (!exp_digits.empty()) text += (exp_negative ? "e-" : "e") + exp_digits;
  double value = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    return out_of_range_real(negative, mantissa, int_digits.size(), exp_digits, exp_negative);
  }
  if (res.ec != std::errc()) return std::nullopt;
  return value;
}

// ---- rounding ----------------------------------------------------------------------------------------

// Python's limits: beyond 323 decimals every double is already exact; below -308 everything rounds to 0.
constexpr int kRoundDigitsMax = 323;
constexpr int kRoundDigitsMin = -308;

double parse_rounded(const std::string& text) {
  double value = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec == std::errc::result_out_of_range) throw std::overflow_error("rounded value too large to represent");
  if (res.ec != std::errc()) throw std::logic_error("py_round produced an unreadable number: " + text);
  return value;
}

// Adds one to a string of decimal digits.
void increment_digits(std::string& digits) {
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return;
    }
    *it = '0';
  }
  digits.insert(digits.begin(), '1');
}

// Rounds to a multiple of 10^tens (tens > 0) on the exact value: only the integer part's digits matter,
// except that a fraction breaks a tie upward.
double round_to_tens(double x, int tens) {
  const double whole = std::trunc(x);
  const bool has_fraction = whole != x;
  std::string digits(400, '\0');
  const auto res = std::to_chars(digits.data(), digits.data() + digits.size(), std::fabs(whole),
                                 std::chars_format::fixed, 0);
  digits.resize(res.ptr - digits.data());
  const std::size_t k = static_cast<std::size_t>(tens);
  if (digits.size() < k + 1) digits.insert(0, k + 1 - digits.size(), '0');

  const std::size_t cut = digits.size() - k;
  const char dropped = digits[cut];
  const bool beyond_half = has_fraction || digits.find_first_not_of('0', cut + 1) != std::string::npos;
  const bool odd = (digits[cut - 1] - '0') % 2 == 1;
  std::string kept = digits.substr(0, cut);
  if (dropped > '5' || (dropped == '5' && (beyond_half || odd))) increment_digits(kept);
  return parse_rounded((x < 0 ? "-" : "") + kept + "e" + std::to_string(tens));
}

// ---- text --------------------------------------------------------------------------------------------

// Printable as Python sees it: everything but controls, format, surrogates, private use, unassigned and
// separators (the ASCII space excepted).
bool is_printable(UChar32 c) {
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_hex_escape(std::string& out, char kind, UChar32 c, int width) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xf];
}

void append_repr_code_point(std::string& out, UChar32 c, char quote) {
  if (c == quote || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c == '\t') {
    out += "\\t";
  } else if (c < 0x20 || c == 0x7f) {
    append_hex_escape(out, 'x', c, 2);
  } else if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (is_printable(c)) {
    char buf[4];
    std::size_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(buf, n);
  } else if (c <= 0xff) {
    append_hex_escape(out, 'x', c, 2);
  } else if (c <= 0xffff) {
    append_hex_escape(out, 'u', c, 4);
  } else {
    append_hex_escape(out, 'U', c, 8);
  }
}

icu::UnicodeString to_icu(std::string_view utf8) {
  if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text too long for case mapping");
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

bool reads_as_false(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float: return value.get<double>() == 0.0;
    case Json::value_t::string: return value.get_ref<const std::string&>().empty();
    case Json::value_t::binary: return value.get_binary().empty();
    case Json::value_t::array:
    case Json::value_t::object: return value.empty();
    case Json::value_t::discarded: return true;
  }
  return true;
}

Json py_or(const Json& value, const Json& fallback) { return reads_as_false(value) ? fallback : value; }

std::optional<long long> to_int(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(LLONG_MAX)) return std::nullopt;
      return static_cast<long long>(n);
    }
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      return whole_double(std::trunc(d));
    }
    case Json::value_t::string: return int_from_text(value.get_ref<const std::string&>());
    default: return std::nullopt;
  }
}

std::optional<double> to_float(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>());
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::string: return float_from_text(value.get_ref<const std::string&>());
    default: return std::nullopt;
  }
}

double py_round(double x, int ndigits) {
  if (!std::isfinite(x) || ndigits > kRoundDigitsMax) return x;
  if (ndigits < kRoundDigitsMin) return 0.0 * x;
  if (x == 0.0) return x;
  if (ndigits < 0) return round_to_tens(x, -ndigits);
  // Fixed notation with a precision is correctly rounded, half-even on the exact binary value; its ties
  // are real ties (0.125), never decimal look-alikes (2.675 is below 2.675).
  std::string text(340 + static_cast<std::size_t>(ndigits), '\0');
  const auto res = std::to_chars(text.data(), text.data() + text.size(), x, std::chars_format::fixed, ndigits);
  text.resize(res.ptr - text.data());
  return parse_rounded(text);
}

long long py_round_int(double x) {
  if (std::isnan(x)) throw std::invalid_argument("cannot convert float NaN to integer");
  if (std::isinf(x)) throw std::overflow_error("cannot convert float infinity to integer");
  double rounded = std::round(x);
  if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
  const auto whole = whole_double(rounded);
  if (!whole) throw std::overflow_error("rounded value outside the 64-bit integer range");
  return *whole;
}

std::string py_repr(std::string_view utf8) {
  const bool has_single = utf8.find('\'') != std::string_view::npos;
  const bool has_double = utf8.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < utf8.size();) append_repr_code_point(out, next_code_point(utf8, i), quote);
  out += quote;
  return out;
}

std::string cut_code_points(std::string_view utf8, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < utf8.size(); ++count) next_code_point(utf8, i);
  return std::string(utf8.substr(0, i));
}

std::string last_code_points(std::string_view utf8, std::size_t n) {
  const std::size_t total = code_point_count(utf8);
  if (total <= n) return std::string(utf8);
  return std::string(utf8.substr(cut_code_points(utf8, total - n).size()));
}

std::size_t code_point_count(std::string_view utf8) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < utf8.size(); ++count) next_code_point(utf8, i);
  return count;
}

std::string lower(std::string_view utf8) { return to_utf8(to_icu(utf8).toLower(icu::Locale::getRoot())); }

std::string upper(std::string_view utf8) { return to_utf8(to_icu(utf8).toUpper(icu::Locale::getRoot())); }

std::string format_g(double x, int precision) {
  if (precision < 0) throw std::invalid_argument("format_g: precision must not be negative");
  if (std::isnan(x)) return "nan";  // the sign of a NaN is never shown
  std::string text(static_cast<std::size_t>(precision) + 32, '\0');
  const auto res = std::to_chars(text.data(), text.data() + text.size(), x, std::chars_format::general, precision);
  text.resize(res.ptr - text.data());
  return text;
}

std::string py_float_str(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // Shortest round-trip digits come from to_chars; only the layout is ours.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits(1, sci[0]);
  if (e > 1) digits.append(sci.substr(2, e - 2));
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) out.append(".").append(digits, 1);
    const int magnitude = std::abs(exponent);
    out += exponent < 0 ? "e-" : "e+";
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (exponent < 0) {
    out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
  } else {
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out.append(digits).append(int_len - digits.size(), '0').append(".0");
    } else {
      out.append(digits, 0, int_len).append(".").append(digits, int_len);
    }
  }
  return out;
}

std::string fixed(double x, int decimals) {
  std::string text(400 + static_cast<std::size_t>(decimals < 0 ? 0 : decimals), '\0');
  const auto res = std::to_chars(text.data(), text.data() + text.size(), x, std::chars_format::fixed, decimals);
  text.resize(static_cast<std::size_t>(res.ptr - text.data()));
  return text;
}

}  // namespace kovtan::pycompat
