// Keys that all share one value of the standard library's string hash, for tests of what reads JSON from
// outside. libstdc++'s std::hash<std::string> is a 64-bit multiply-and-shift hash with a fixed, public seed,
// and each of its steps can be undone, so such keys are cheap to make: for a free first half of a 16-byte
// key the second half that brings the hash to one chosen value is computed, and kept when every byte of it
// can stand in JSON text (1 to 127, written as \u00XX where it must be).
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kovtan::testing {

// `n` distinct keys of 16 bytes each, all with one std::hash<std::string> value (the same for every call).
// Throws std::logic_error when this standard library's hash does not give them one value, or two of them are
// equal: a flood of such keys would then test nothing.
std::vector<std::string> colliding_keys(std::size_t n);
// `n` ordinary keys of the same length: "k" and the index, padded with "_".
std::vector<std::string> ordinary_keys(std::size_t n);

// A JSON object as text: `first_members` (text such as "\"ok\":true", or empty), then key i with value i
// for every key, the keys (ASCII, as both kinds above are) escaped as JSON needs. Built as text: an ordered object built key by key would
// itself take time in proportion to the square of the keys.
std::string object_text(const std::vector<std::string>& keys, const std::string& first_members = "");

}  // namespace kovtan::testing
