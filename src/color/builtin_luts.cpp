#include "color/builtin_luts.h"

#include <stdexcept>

#include "color/camera_log.h"
#include "color/looks.h"
#include "common/errors.h"
#include "common/pycompat.h"

namespace kovtan::color_lut {

namespace {

constexpr LogTo709 kSlog3To709 = _log_to_709(_slog3_decode, SGAMUT3CINE_TO_709);
constexpr LogTo709 kLogc3To709 = _log_to_709(_logc3_decode, AWG3_TO_709);
constexpr LogTo709 kVlogTo709 = _log_to_709(_vlog_decode, VGAMUT_TO_709);

Rgb slog3_to_709(double r, double g, double b) { return kSlog3To709(r, g, b); }
Rgb logc3_to_709(double r, double g, double b) { return kLogc3To709(r, g, b); }
Rgb vlog_to_709(double r, double g, double b) { return kVlogTo709(r, g, b); }

}  // namespace

constinit const BuiltinCatalogue BUILTIN_LUTS{{{
    {"film_print", "Film Print 2383", "Film", _look_film_print,
     "Print-film contrast, teal shadows, warm highlights, soft blacks."},
    {"kodachrome", "Kodachrome", "Film", _look_kodachrome, "Rich reds and yellows, deep blues, punchy contrast."},
    {"eterna", "Eterna", "Film", _look_eterna, "Low-contrast, muted cinema stock with cool-green shadows."},
    {"bleach_bypass", "Bleach Bypass", "Film", _look_bleach_bypass,
     "Silver-retained look: desaturated, hard contrast."},
    {"cross_process", "Cross Process", "Creative", _look_cross_process,
     "Cross-processed slide film: yellow highlights, lifted blue shadows."},
    {"teal_orange", "Teal & Orange", "Creative", _look_teal_orange,
     "Blockbuster split-tone: warm skin, teal background."},
    {"golden_hour", "Golden Hour", "Creative", _look_golden, "Warm sunset glow with gentle contrast."},
    {"matte_fade", "Matte Fade", "Creative", _look_matte, "Lifted blacks, rolled highlights, soft color."},
    {"seventies", "70s Stock", "Creative", _look_seventies, "Faded warm print with green-leaning shadows."},
    {"cool_night", "Cool Night", "Creative", _look_cool_night, "Blue night look, dense shadows."},
    {"noir", "Noir Silver", "Black & White", _look_noir, "Red-filter black & white with deep print contrast."},
    {"slog3_to_709", "S-Log3 → Rec.709", "Camera", slog3_to_709, "Sony S-Log3 / S-Gamut3.Cine to display Rec.709."},
    {"logc3_to_709", "LogC3 → Rec.709", "Camera", logc3_to_709, "ARRI LogC3 (EI 800) / AWG3 to display Rec.709."},
    {"vlog_to_709", "V-Log → Rec.709", "Camera", vlog_to_709, "Panasonic V-Log / V-Gamut to display Rec.709."},
}}};

const BuiltinLut* BuiltinCatalogue::find(std::string_view id) const {
  for (const BuiltinLut& entry : entries_) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

bool is_builtin(std::string_view lut_key) { return !lut_key.empty() && lut_key.starts_with(BUILTIN_PREFIX); }

std::string builtin_id(std::string_view lut_key) {
  return std::string(lut_key.substr(std::min(lut_key.size(), BUILTIN_PREFIX.size())));
}

LutTable builtin_table(std::string_view lut_id, int size) {
  const BuiltinLut* entry = BUILTIN_LUTS.find(lut_id);
  if (entry == nullptr) throw LutError("Unknown built-in LUT " + pycompat::py_repr(lut_id));
  if (size <= 0) return {};
  if (size == 1) throw std::invalid_argument("builtin_table: a LUT grid needs at least 2 points per axis");
  const double n = size - 1;
  LutTable table;
  table.reserve(static_cast<std::size_t>(size) * size * size);
  for (int b = 0; b < size; ++b) {
    for (int g = 0; g < size; ++g) {
      for (int r = 0; r < size; ++r) {
        const Rgb v = entry->fn(r / n, g / n, b / n);
        table.push_back({_clamp01(v[0]), _clamp01(v[1]), _clamp01(v[2])});
      }
    }
  }
  return table;
}

Json list_builtins() {
  Json records = Json::array();
  for (const BuiltinLut& entry : BUILTIN_LUTS) {
    records.push_back(Json{{"lut_key", std::string(BUILTIN_PREFIX) + std::string(entry.id)},
                           {"name", entry.name},
                           {"category", entry.category},
                           {"description", entry.description},
                           {"source", "builtin"}});
  }
  return records;
}

}  // namespace kovtan::color_lut
