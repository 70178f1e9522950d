// JSON values and the three exact text forms the engine writes. `dumps` is the text of event lines, HTTP
// bodies and the version/keygen answers; `dumps_sorted` feeds content hashes; `canonical_json` feeds
// signatures. None of them uses the library's own dump(): the bytes must not depend on its version.
// Thread-safety: all functions are pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kovtan {

// Keeps member order and the difference between 3 and 3.0.
using Json = nlohmann::ordered_json;

namespace json {

// ", " and ": " separators, member order kept, ASCII only (\uXXXX in lower-case hex, surrogate pairs beyond
// the BMP, DEL as \u007f), "/" written as it is, reals in their shortest round-trip form (100.0, 1e+16, 1e-05).
// Throws std::invalid_argument for NaN/Infinity, invalid UTF-8 in a text, and binary values.
std::string dumps(const Json& value);

// As dumps, with object keys sorted by code point, DEL escaped as \u007f, and NaN, Infinity, -Infinity
// written as those bare words. Throws std::invalid_argument for invalid UTF-8 and binary values.
std::string dumps_sorted(const Json& value);

// Keys sorted, "," and ":" with no whitespace, raw UTF-8; only '"', '\' and U+0000..U+001F are escaped.
// Throws std::invalid_argument for NaN/Infinity, invalid UTF-8 and binary values.
std::string canonical_json(const Json& value);

// Exactly one JSON value, optionally surrounded by space, tab, CR and LF. Integers stay integers (an integer
// beyond 64 bits becomes a real), reals stay reals, a repeated key keeps its first position and last value.
// Throws std::invalid_argument with a short message (no input text in it) for anything else, including
// invalid UTF-8, a byte-order mark, NaN/Infinity words and nesting deeper than kMaxDepth.
Json parse_strict(std::string_view text);

inline constexpr int kMaxDepth = 1000;

}  // namespace json
}  // namespace kovtan
