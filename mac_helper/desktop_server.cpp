#include "mac_helper/desktop_server.h"

#include <cmath>
#include <limits>

#include <unicode/utf8.h>

#include "mac_helper/accessibility.h"
#include "mac_helper/input_synthesis.h"
#include "mac_helper/line_reader.h"
#include "mac_helper/windows.h"

namespace kovtan::mac_helper {
namespace {

const char* const kNotCommand = "Not a command.";
const char* const kUnwritable = "{\"error\":\"The answer could not be written.\"}";

// A decimal integer with an optional sign (only "+" when !allow_minus), digits only.
std::optional<unsigned long long> parse_digits(const std::string& s, std::size_t from) {
  if (from >= s.size()) return std::nullopt;
  unsigned long long v = 0;
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10ULL, &v) || __builtin_add_overflow(v, static_cast<unsigned long long>(s[i] - '0'), &v))
      return std::nullopt;
  }
  return v;
}

const Json& member(const Json& obj, const char* key) {
  static const Json null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

bool valid_utf8(const std::string& s) {
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string stringArg(const Json& v) { return v.is_string() ? v.get<std::string>() : ""; }

}  // namespace

namespace {

constexpr long long kMaxLl = std::numeric_limits<long long>::max();
constexpr long long kMinLl = std::numeric_limits<long long>::min();

// An integer member; `saturate` decides what a value past the 64-bit range gives: the nearest end of the
// range, or 0.
long long readInteger(const Json& v, bool saturate) {
  const long long high = saturate ? kMaxLl : 0, low = saturate ? kMinLl : 0;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<unsigned long long>() > static_cast<unsigned long long>(kMaxLl)) return high;
    return v.get<long long>();
  }
  if (v.is_number_float()) {
    double t = std::trunc(v.get<double>());
    if (std::isnan(t)) return 0;
    if (t >= 9223372036854775808.0) return high;
    if (t < -9223372036854775808.0) return low;
    return static_cast<long long>(t);
  }
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    const bool neg = !s.empty() && s[0] == '-';
    const std::size_t from = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    if (from >= s.size() || s.find_first_not_of("0123456789", from) != std::string::npos) return 0;
    auto d = parse_digits(s, from);
    if (!d) return neg ? low : high;  // digits only, so it overflowed
    if (neg) {
      if (*d > 9223372036854775808ULL) return low;
      return *d == 9223372036854775808ULL ? kMinLl : -static_cast<long long>(*d);
    }
    if (*d > static_cast<unsigned long long>(kMaxLl)) return high;
    return static_cast<long long>(*d);
  }
  return 0;
}

}  // namespace

long long intArg(const Json& v) { return readInteger(v, false); }

long long coordArg(const Json& v) { return readInteger(v, true); }

uint32_t wid(const Json& v) {
  if (v.is_number() || v.is_boolean()) {
    double t = v.is_boolean() ? (v.get<bool>() ? 1 : 0)
               : v.is_number_float() ? std::trunc(v.get<double>())
               : v.is_number_unsigned() ? static_cast<double>(v.get<unsigned long long>())
                                        : static_cast<double>(v.get<long long>());
    if (!(t >= 0 && t <= 4294967295.0)) return 0;
    return static_cast<uint32_t>(t);
  }
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    auto d = parse_digits(s, (!s.empty() && s[0] == '+') ? 1 : 0);
    if (!d || *d > 4294967295ULL) return 0;
    return static_cast<uint32_t>(*d);
  }
  return 0;
}

bool boolArg(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_float()) return v.get<double>() != 0;
  if (v.is_number()) return v.get<long long>() != 0;
  return false;
}

Element ref(State& st, const Json& v) { return refAt(st, intArg(v)); }

Json handle(State& st, const Json& cmd) {
  std::string c = stringArg(member(cmd, "c"));
  auto m = [&](const char* key) -> const Json& { return member(cmd, key); };
  if (c == "windows") return listWindows(st);
  if (c == "frame") return frameOf(st, wid(m("h")));
  if (c == "focus") return focus(st, wid(m("h")), boolArg(m("max")));
  if (c == "look") return look(st, wid(m("h")), cmd.contains("n") ? intArg(m("n")) : 150);
  if (c == "where") return whereCmd(st, intArg(m("i")));
  if (c == "at") return atCmd(st, static_cast<double>(coordArg(m("x"))), static_cast<double>(coordArg(m("y"))));
  if (c == "reveal") return revealCmd(st, intArg(m("i")));
  if (c == "focusEl") return focusElCmd(st, intArg(m("i")));
  if (c == "move") return moveCmd(st, coordArg(m("x")), coordArg(m("y")));
  if (c == "btn") return btnCmd(st, boolArg(m("d")));
  if (c == "wheel") return wheelCmd(st, intArg(m("n")));
  if (c == "text") return textCmd(st, stringArg(m("s")));
  if (c == "key") return keyCmd(st, intArg(m("vk")), boolArg(m("d")));
  if (c == "cursor") return cursorCmd(st);
  throw Fail("Unknown command: " + c);
}

std::string replyTo(State& st, const std::string& line) {
  Json reply = Json::object();
  try {
    if (!valid_utf8(line)) throw Fail(kNotCommand);
    Json value;
    try {
      value = json::parse_strict(line);
    } catch (const std::invalid_argument& e) {
      throw Fail(e.what());
    }
    if (value.is_array()) throw Fail(kNotCommand);
    if (!value.is_object()) throw Fail("The JSON text is not an object or an array.");
    reply["ok"] = handle(st, value);
  } catch (const Fail& f) {
    reply = Json::object({{"error", f.message()}});
  } catch (const std::exception& e) {
    reply = Json::object({{"error", std::string(e.what())}});
  }
  try {
    return json::canonical_json(reply);
  } catch (const std::exception&) {
    return kUnwritable;
  }
}

void runDesktop(State& st, int32_t pid, const LineSource& next) {
  st.ownPid = pid;
  emit(st, "{\"ready\":true}");
  for (;;) {
    std::optional<std::string> line;
    try {
      line = next();
    } catch (const LineTooLong& e) {
      // The line was dropped unread; it gets its one reply like any other.
      emit(st, json::canonical_json(Json::object({{"error", e.what()}})));
      continue;
    }
    if (!line) break;
    emit(st, replyTo(st, *line));
  }
  releaseAll(st);
}

}  // namespace kovtan::mac_helper
