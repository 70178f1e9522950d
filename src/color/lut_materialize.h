// Turns a clip's LUT effect into a .cube file that ffmpeg's lut3d filter can read: a built-in LUT is computed,
// a stored one is brought to disk by the caller's fetcher, and an intensity below full mixes the LUT with the
// identity. Files are named from the key and the intensity, so later requests in the same folder reuse them.
// Thread-safety: no state; several threads may materialise into one folder at once. A file is written under a
// temporary name and renamed into place, so a returned path (or one found in the folder) is always complete.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace kovtan::color_lut {

// The effect kind of a LUT effect, and every kind a render applies as a LUT.
inline constexpr std::string_view LUT_EFFECT_KIND = "lut";
inline constexpr std::array<std::string_view, 2> LUT_EFFECT_KINDS = {"lut", "color_match"};

// Brings the stored LUT file of a key to the local disk; nullopt or "" when it cannot. Whatever it throws
// reaches materialize's caller unchanged.
using LutFetcher = std::function<std::optional<std::string>(const std::string& lut_key)>;

// The .cube path for `effect` ({"lut_key", "intensity" = 1.0, "enabled"}), or nullopt when the effect is not an
// object, is disabled (only "enabled": false), has no key, or has an intensity of 0.001 or less.
// - A file already present under the computed name in `work_dir` is returned as it is.
// - A "builtin:" key gives that built-in table at DEFAULT_SIZE; any other key is fetched (at most once) and
//   read with read_cube_file at every intensity, so an unusable file fails before ffmpeg sees it. At
//   intensity >= 0.999 a file without a domain of its own is used as it is: the fetched path itself when it
//   ends in ".cube", otherwise a copy under the computed name, so the returned path always ends in ".cube".
// - A file that declares a domain (its input range) is written as the table resampled over 0..1, at every
//   intensity, since lut3d's own reading of a domain is not the format's.
// - Below 0.999 the table is blended with the identity and written with the key as title; `work_dir` is
//   created when a file has to be written.
// Throws kovtan::LutError for a LUT that cannot be found (the fetcher gives no existing file, or the key is
// absolute or climbs out with ".."), an unusable .cube file, an unknown built-in id or a key that is not a
// text; kovtan::Error for an intensity that is not a finite number (not a LutError) and for read and write
// failures; the fetcher's own errors pass through.
std::optional<std::string> materialize(const Json& effect, const LutFetcher& fetch, const std::string& work_dir);

// "lut_" + the key's last 80 letters and numeric characters (each other code point becomes "_", cut further
// from the front to fit a file name) + "_" + the first 12 hex digits of the key's SHA-256 + "_" +
// round(intensity · 1000) (half to even) + ".cube". The digest keeps keys that sanitise alike apart:
// "a/b.cube" and "a:b.cube" get different files. Throws kovtan::Error when intensity · 1000 is not finite or
// does not fit a 64-bit integer.
std::string lut_file_name(std::string_view lut_key, double intensity);

}  // namespace kovtan::color_lut
