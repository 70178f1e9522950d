// Equaliser bands: the records an EQ automation point carries (centre frequency, gain, width as Q) and the
// chain of ffmpeg peaking "equalizer" filters they stand for. Values are written in the form the document
// stored them (an integer stays an integer) and are never clamped; only numbers may reach the filter text.
// Thread-safety: pure functions; any thread.
#pragma once

#include <string>

#include "common/json.h"

namespace kovtan::audio {

// One peaking band. Each member holds the document's value (or the default when the key is absent); it is
// checked only when the band is written.
struct EqBand {
  Json freq;            // Hz; every band must carry it
  Json gain_db = 0.0;   // boost above 0, cut below
  Json width = 1.0;     // as a Q factor

  // Reads `freq`, `gain_db` and `width`; other keys are ignored. Throws std::invalid_argument for a value
  // that is not a map and for a map without "freq".
  static EqBand from_json(const Json& band);

  bool operator==(const EqBand&) const = default;
};

// The value as an equaliser option: an integer as its digits, a finite real in shortest round-trip form
// ("1.0", "1e-05"), or a text that is a plain decimal number ([+-]?(digits[.digits]|.digits)[e±digits]),
// unchanged. Throws std::invalid_argument naming `what` for anything else (blank, "inf", "1_000", true, null,
// lists, maps, non-finite reals).
std::string eq_number_text(const Json& value, const std::string& what);

// "equalizer=f=<freq>:t=q:w=<width>:g=<gain_db>" per band, in list order, joined with ","; "" for an empty
// list. Throws std::invalid_argument when `bands` is not a list, an element is not a map, a band has no
// "freq", or a value is not a number (see eq_number_text); nothing partial is returned.
std::string build_eq_filter_from_bands(const Json& bands);

}  // namespace kovtan::audio
