// The in-memory 3D LUT table and the operations clip LUT effects need on it: the identity, mixing with the
// identity, trilinear sampling and resampling. A table holds size³ (r, g, b) entries with red varying fastest,
// then green, blue slowest; grid point i of an axis stands for the input i / (size - 1), so the domain is 0..1.
// Tables are values: every operation returns a new table. Thread-safety: pure functions, safe from any thread.
#pragma once

#include <array>
#include <vector>

namespace kovtan::color_lut {

using Rgb = std::array<double, 3>;
using LutTable = std::vector<Rgb>;

// Grid size of the built-in tables written for a render.
inline constexpr int DEFAULT_SIZE = 33;
// Largest LUT_3D_SIZE a .cube file may declare (65³ = 274,625 entries).
inline constexpr int MAX_SIZE = 65;

// Position of grid point (ri, gi, bi) in a table of `size` points per axis.
inline constexpr long lattice_index(int size, int ri, int gi, int bi) {
  return ri + static_cast<long>(gi) * size + static_cast<long>(bi) * size * size;
}

// The table that maps every grid point to its own input colour. Throws std::invalid_argument when size < 2
// (a single point has no grid spacing).
LutTable identity_table(int size);

// identity + (table - identity) · k per channel, k = intensity clamped to 0..1 (NaN gives 1). Entries are
// paired by position; the result is as long as the shorter of `table` and the identity. Nothing is clamped.
LutTable blend_with_identity(int size, const LutTable& table, double intensity);

// One channel value turned into a lattice cell and the position inside it, over size - 1 cells: the value is
// clamped to 0..1 (NaN counts as 1), and 1.0 gives the last cell with fraction 1.0, so no index ever lies
// beyond the lattice.
struct LatticeCoord {
  int index = 0;
  double fraction = 0.0;
};
LatticeCoord split(double v, int size);

// Trilinear interpolation of `table` at (r, g, b); corners whose weight is exactly 0 are not read. Throws
// std::invalid_argument when size < 2 or the table holds fewer than size³ entries.
Rgb sample_trilinear(int size, const LutTable& table, double r, double g, double b);

// The table sampled trilinearly on a grid of `new_size` points per axis; a copy when the size is unchanged.
// Throws std::invalid_argument for sizes below 2 or a table shorter than size³.
LutTable resample(int size, const LutTable& table, int new_size);

}  // namespace kovtan::color_lut
