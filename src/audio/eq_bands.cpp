#include "audio/eq_bands.h"

#include <cmath>
#include <regex>
#include <stdexcept>

#include "audio/descriptor_numbers.h"

namespace kovtan::audio {
namespace {

// A decimal number as text, nothing around it: ffmpeg reads it as the number it looks like.
bool is_decimal_text(const std::string& text) {
  static const std::regex decimal(R"([+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?)");
  return std::regex_match(text, decimal);
}

std::string band_label(std::size_t index) { return "equalizer band " + std::to_string(index + 1); }

}  // namespace

EqBand EqBand::from_json(const Json& band) {
  if (!band.is_object()) throw std::invalid_argument("an equalizer band must be a map, not " + band.dump());
  if (!band.contains("freq")) throw std::invalid_argument("an equalizer band has no 'freq'");
  EqBand out{.freq = band["freq"]};
  if (band.contains("gain_db")) out.gain_db = band["gain_db"];
  if (band.contains("width")) out.width = band["width"];
  return out;
}

std::string eq_number_text(const Json& value, const std::string& what) {
  if (value.is_number_integer() || value.is_number_unsigned()) return number_text(value);
  if (value.is_number_float() && std::isfinite(value.get<double>())) return number_text(value);
  if (value.is_string() && is_decimal_text(value.get<std::string>())) return value.get<std::string>();
  throw std::invalid_argument(what + " is not a number: " + value.dump());
}

std::string build_eq_filter_from_bands(const Json& bands) {
  if (!bands.is_array()) throw std::invalid_argument("equalizer bands must be a list, not " + bands.dump());
  std::string chain;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    EqBand band;
    try {
      band = EqBand::from_json(bands[i]);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(band_label(i) + ": " + e.what());
    }
    const std::string label = band_label(i);
    if (i) chain += ",";
    chain += "equalizer=f=" + eq_number_text(band.freq, label + " 'freq'") + ":t=q:w=" +
             eq_number_text(band.width, label + " 'width'") + ":g=" + eq_number_text(band.gain_db, label + " 'gain_db'");
  }
  return chain;
}

}  // namespace kovtan::audio
