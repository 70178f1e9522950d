#include "compositing/text_keys.h"

#include <cmath>

#include "common/errors.h"
#include "common/pycompat.h"

namespace kovtan::compositing {

namespace {
const Json kNull = nullptr;

[[noreturn]] void fail(std::string_view key, const char* what) {
  throw RenderError("A text layer's " + std::string(key) + " " + what);
}
}  // namespace

const Json& key_value(const Json& record, std::string_view key) {
  if (!record.is_object()) return kNull;
  auto it = record.find(key);
  return it == record.end() ? kNull : *it;
}

bool value_set(const Json& value) { return !pycompat::reads_as_false(value); }

bool key_set(const Json& record, std::string_view key) { return value_set(key_value(record, key)); }

double number_value(const Json& value, std::string_view key) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  fail(key, "is not a number");
}

std::optional<std::string> optional_text(const Json& value, std::string_view key) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  fail(key, "is not a text");
}

std::string text_value(const Json& value, std::string_view key) { return optional_text(value, key).value_or(""); }

double checked_extent(double px, std::string_view key) {
  if (!(std::fabs(px) <= kMaxTextPixels)) fail(key, "is too large to draw");
  return px;
}

int checked_pixels(double px, std::string_view key) {
  return static_cast<int>(std::trunc(checked_extent(px, key)));
}

}  // namespace kovtan::compositing
