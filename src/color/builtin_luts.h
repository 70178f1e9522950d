// The fourteen LUTs the engine computes from formulas instead of files (eleven looks, three camera log
// conversions), named by "builtin:" + id, and the table builder that evaluates one on a lattice.
// Thread-safety: the catalogue is constant-initialised and never changes; every function is pure.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "color/lut_table.h"
#include "common/json.h"

namespace kovtan::color_lut {

// Prefix of the LUT keys that name a built-in LUT; matched exactly (case-sensitive, no trimming).
inline constexpr std::string_view BUILTIN_PREFIX = "builtin:";

// A colour transform on lattice coordinates; results may leave 0..1 (the table builder clamps them).
using ColorFn = Rgb (*)(double r, double g, double b);

struct BuiltinLut {
  std::string_view id;
  std::string_view name;
  std::string_view category;  // "Film", "Creative", "Black & White" or "Camera"
  ColorFn fn;
  std::string_view description;
};

inline constexpr std::size_t BUILTIN_COUNT = 14;

// The catalogue in its fixed order: lookup by id and iteration over the entries.
class BuiltinCatalogue {
 public:
  constexpr explicit BuiltinCatalogue(const std::array<BuiltinLut, BUILTIN_COUNT>& entries) : entries_(entries) {}
  // nullptr when no entry has that id.
  const BuiltinLut* find(std::string_view id) const;
  const BuiltinLut* begin() const { return entries_.data(); }
  const BuiltinLut* end() const { return entries_.data() + entries_.size(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::array<BuiltinLut, BUILTIN_COUNT> entries_;
};

extern const BuiltinCatalogue BUILTIN_LUTS;

// True when the key is non-empty and begins with BUILTIN_PREFIX.
bool is_builtin(std::string_view lut_key);
// The key without its first 8 characters; callers ask is_builtin first.
std::string builtin_id(std::string_view lut_key);

// The entry's transform evaluated on the lattice (blue outermost, red fastest) at (r/n, g/n, b/n), n =
// size - 1, each result clamped to 0..1. Throws kovtan::LutError "Unknown built-in LUT '<id>'" for an id not in
// the catalogue, before anything is computed; then an empty table for size <= 0 and std::invalid_argument
// for size 1 (no lattice spacing).
LutTable builtin_table(std::string_view lut_id, int size = DEFAULT_SIZE);

// One record per entry, in catalogue order: {"lut_key", "name", "category", "description", "source": "builtin"}.
Json list_builtins();

}  // namespace kovtan::color_lut
