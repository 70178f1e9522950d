// The .cube reader on user files. Property: a table it reads, written back and read again, is the same
// size and the same entries (finite values only; six decimals are what the writer keeps).
#include <cmath>

#include "color/cube_format.h"
#include "common/errors.h"
#include "fuzz_input.h"

namespace {
constexpr size_t kMaxInput = 64 * 1024;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  using namespace kovtan::color_lut;
  std::pair<int, LutTable> read;
  try {
    read = parse_cube(kovtan::fuzz::as_text(data, size));
  } catch (const kovtan::LutError&) {
    return 0;
  }
  const auto& [n, table] = read;
  if (n < 1 || static_cast<size_t>(n) * n * n != table.size()) kovtan::fuzz::property_broken("size and entries differ");
  for (const auto& e : table)
    for (double v : {e[0], e[1], e[2]})
      if (!std::isfinite(v) || std::abs(v) > 1e6) return 0;
  const auto again = parse_cube(format_cube(n, table));
  if (again.first != n || again.second.size() != table.size()) kovtan::fuzz::property_broken("rewritten size differs");
  for (size_t i = 0; i < table.size(); ++i)
    for (int c = 0; c < 3; ++c)
      if (std::abs(again.second[i][c] - table[i][c]) > 5.1e-7) kovtan::fuzz::property_broken("rewritten entry differs");
  return 0;
}
