#include "color/lut_table.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kovtan::color_lut {

namespace {

void require_grid(int size, const char* what) {
  if (size < 2) throw std::invalid_argument(std::string(what) + ": a LUT grid needs at least 2 points per axis");
}

void require_entries(int size, const LutTable& table) {
  const auto needed = static_cast<std::size_t>(size) * size * size;
  if (table.size() < needed) {
    throw std::invalid_argument("LUT table of size " + std::to_string(size) + " needs " + std::to_string(needed) +
                                " entries, has " + std::to_string(table.size()));
  }
}

// min(1.0, v) then max(0.0, ·), each keeping its first operand unless the other is strictly smaller/larger:
// a NaN becomes 1.0.
double clamp_unit(double v) {
  const double upper = v < 1.0 ? v : 1.0;
  return upper > 0.0 ? upper : 0.0;
}

}  // namespace

LutTable identity_table(int size) {
  require_grid(size, "identity_table");
  const double n = size - 1;
  LutTable table;
  table.reserve(static_cast<std::size_t>(size) * size * size);
  for (int bi = 0; bi < size; ++bi) {
    for (int gi = 0; gi < size; ++gi) {
      for (int ri = 0; ri < size; ++ri) table.push_back({ri / n, gi / n, bi / n});
    }
  }
  return table;
}

LutTable blend_with_identity(int size, const LutTable& table, double intensity) {
  const double k = clamp_unit(intensity);
  const LutTable ident = identity_table(size);
  const std::size_t count = std::min(table.size(), ident.size());
  LutTable out(count);
  for (std::size_t i = 0; i < count; ++i) {
    for (int c = 0; c < 3; ++c) out[i][c] = ident[i][c] + (table[i][c] - ident[i][c]) * k;
  }
  return out;
}

LatticeCoord split(double v, int size) {
  const int n = size - 1;
  const double f = clamp_unit(v) * n;
  const int i = std::min(static_cast<int>(f), n - 1);
  return {i, f - i};
}

Rgb sample_trilinear(int size, const LutTable& table, double r, double g, double b) {
  require_grid(size, "sample_trilinear");
  require_entries(size, table);
  const LatticeCoord cr = split(r, size), cg = split(g, size), cb = split(b, size);
  Rgb out = {0.0, 0.0, 0.0};
  for (int db = 0; db < 2; ++db) {
    const double wb = db ? cb.fraction : 1.0 - cb.fraction;
    for (int dg = 0; dg < 2; ++dg) {
      const double wg = dg ? cg.fraction : 1.0 - cg.fraction;
      for (int dr = 0; dr < 2; ++dr) {
        const double wr = dr ? cr.fraction : 1.0 - cr.fraction;
        const double w = wr * wg * wb;
        if (w == 0.0) continue;
        const Rgb& e = table[lattice_index(size, cr.index + dr, cg.index + dg, cb.index + db)];
        for (int c = 0; c < 3; ++c) out[c] += e[c] * w;
      }
    }
  }
  return out;
}

LutTable resample(int size, const LutTable& table, int new_size) {
  require_grid(size, "resample");
  require_grid(new_size, "resample");
  require_entries(size, table);
  if (new_size == size) return table;
  const double n = new_size - 1;
  LutTable out;
  out.reserve(static_cast<std::size_t>(new_size) * new_size * new_size);
  for (int bi = 0; bi < new_size; ++bi) {
    for (int gi = 0; gi < new_size; ++gi) {
      for (int ri = 0; ri < new_size; ++ri) out.push_back(sample_trilinear(size, table, ri / n, gi / n, bi / n));
    }
  }
  return out;
}

}  // namespace kovtan::color_lut
