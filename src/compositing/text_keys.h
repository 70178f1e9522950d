// Reading a text layer's keys and its word records the way every text-drawing step reads them: a key is
// "set" when present and not null, false, zero or empty; numbers are JSON numbers (true/false count as
// 1/0); font names are texts or null. A value of the wrong type fails with a RenderError that names the key,
// and every size the drawing derives from a key is checked against the drawable limit before anything is
// allocated.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace kovtan::compositing {

// The largest font size, spacing, glow margin or canvas side a text layer may ask for, in pixels.
inline constexpr double kMaxTextPixels = 16384.0;

// The value under `key`, or null when the record is not an object or lacks the key.
const Json& key_value(const Json& record, std::string_view key);

// Whether a value does not read as false.
bool value_set(const Json& value);

// Whether `key` is present and does not read as false.
bool key_set(const Json& record, std::string_view key);

// The number a value holds; throws RenderError("A text layer's <key> is not a number") otherwise.
double number_value(const Json& value, std::string_view key);

// A text or nothing: null gives nullopt, a text itself; anything else throws RenderError naming the key.
std::optional<std::string> optional_text(const Json& value, std::string_view key);

// A text value, with null read as "" (an absent word or content draws nothing).
std::string text_value(const Json& value, std::string_view key);

// trunc(px), which must lie within the drawable limit; a larger, infinite or NaN value throws
// RenderError("A text layer's <key> is too large to draw").
int checked_pixels(double px, std::string_view key);

// Throws the same error when `px` lies past the limit (NaN included); otherwise returns it unchanged.
double checked_extent(double px, std::string_view key);

}  // namespace kovtan::compositing
