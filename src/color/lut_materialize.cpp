#include "color/lut_materialize.h"

#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "color/builtin_luts.h"
#include "color/cube_format.h"
#include "color/lut_table.h"
#include "common/digest.h"
#include "common/errors.h"
#include "common/fsutil.h"
#include "common/pycompat.h"
#include "common/unicode_text.h"
#include "common/whole_file.h"

namespace kovtan::color_lut {

namespace {

namespace fs = std::filesystem;

// At or below: the effect contributes nothing. At or above: the LUT is used at full strength.
constexpr double kMinIntensity = 0.001;
constexpr double kFullIntensity = 0.999;
// Code points of the sanitised key kept in a file name (the end of a key is its most telling part).
constexpr std::size_t kNameCodePoints = 80;
// Bytes of the sanitised key, so the name and the writer's temporary name stay within 255-byte file names.
constexpr std::size_t kNameBytes = 160;
constexpr std::size_t kDigestHexDigits = 12;

std::string not_found(std::string_view key) {
  return "LUT " + pycompat::py_repr(key) + " could not be downloaded for rendering";
}

// Keys come from the document: one that is absolute or climbs with ".." must never reach the fetcher, which
// resolves keys inside its own folder.
bool leaves_lut_folder(std::string_view key) {
  if (key.starts_with('/') || key.starts_with('\\')) return true;
  const char letter = static_cast<char>(key.empty() ? 0 : (key[0] | 0x20));
  const bool drive = key.size() >= 3 && letter >= 'a' && letter <= 'z' && key[1] == ':' &&
                     (key[2] == '/' || key[2] == '\\');
  if (drive) return true;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= key.size(); ++i) {
    if (i < key.size() && key[i] != '/' && key[i] != '\\') continue;
    if (key.substr(start, i - start) == "..") return true;
    start = i + 1;
  }
  return false;
}

std::optional<std::string> lut_key_of(const Json& effect) {
  const auto it = effect.find("lut_key");
  if (it == effect.end() || pycompat::reads_as_false(*it)) return std::nullopt;
  if (!it->is_string()) throw LutError("LUT key must be a text, got " + json::dumps_sorted(*it));
  return it->get<std::string>();
}

double intensity_of(const Json& effect) {
  const auto it = effect.find("intensity");
  if (it == effect.end()) return 1.0;
  if (pycompat::reads_as_false(*it)) return 0.0;
  const auto value = pycompat::to_float(*it);
  if (!value) throw Error("LUT intensity must be a number, got " + json::dumps_sorted(*it));
  return *value;
}

long long intensity_number(double intensity) {
  const double scaled = intensity * 1000;
  if (std::isfinite(scaled)) {
    try {
      return pycompat::py_round_int(scaled);
    } catch (const std::overflow_error&) {
    }
  }
  throw Error("LUT intensity must be a finite number of ordinary size, got " + pycompat::py_float_str(intensity));
}

std::string sanitised_key(std::string_view key) {
  std::u32string safe = unicode_text::decode_utf8_lossy(key);
  for (char32_t& c : safe) {
    if (!unicode_text::is_letter(c) && !unicode_text::is_numeric(c)) c = U'_';
  }
  if (safe.size() > kNameCodePoints) safe.erase(0, safe.size() - kNameCodePoints);
  std::string out = unicode_text::encode_utf8(safe);
  while (out.size() > kNameBytes) {
    safe.erase(0, 1);
    out = unicode_text::encode_utf8(safe);
  }
  return out;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Several workers may create the folder at the same moment; whoever loses the race finds it there.
void make_folder(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec && !fs::is_directory(dir)) throw Error("cannot create LUT folder " + dir + ": " + ec.message());
}

}  // namespace

std::string lut_file_name(std::string_view lut_key, double intensity) {
  const std::string digest = digest::sha256_hex(lut_key).substr(0, kDigestHexDigits);
  return "lut_" + sanitised_key(lut_key) + "_" + digest + "_" + std::to_string(intensity_number(intensity)) + ".cube";
}

std::optional<std::string> materialize(const Json& effect, const LutFetcher& fetch, const std::string& work_dir) {
  if (!effect.is_object()) return std::nullopt;
  const auto enabled = effect.find("enabled");
  if (enabled != effect.end() && enabled->is_boolean() && !enabled->get<bool>()) return std::nullopt;
  const std::optional<std::string> key = lut_key_of(effect);
  if (!key) return std::nullopt;
  const double intensity = intensity_of(effect);
  if (intensity <= kMinIntensity) return std::nullopt;

  const bool builtin = is_builtin(*key);
  if (!builtin && leaves_lut_folder(*key)) throw LutError(not_found(*key));
  const std::string out_path = (fs::path(work_dir) / lut_file_name(*key, intensity)).string();
  if (exists(out_path)) return out_path;

  int size = DEFAULT_SIZE;
  LutTable table;
  if (builtin) {
    table = builtin_table(builtin_id(*key));
  } else {
    const std::optional<std::string> src = fetch ? fetch(*key) : std::nullopt;
    if (!src || src->empty() || !exists(*src)) throw LutError(not_found(*key));
    // Read at every intensity: a table with NaN rows or another input range must not reach lut3d as it is.
    CubeLut lut = read_cube_file(*src);
    if (intensity >= kFullIntensity && !lut.had_domain) {
      if (src->ends_with(".cube")) return src;
      // ffmpeg's lut3d chooses its reader by the file's extension, and a stored LUT is a .cube table whatever
      // its key is called: the table goes under a name that says so.
      make_folder(work_dir);
      fsutil::atomic_write(out_path, fsutil::read_whole_file(*src, {.name = "the LUT file " + *src}));
      return out_path;
    }
    size = lut.size;
    table = std::move(lut.table);
  }
  if (intensity < kFullIntensity) table = blend_with_identity(size, table, intensity);

  make_folder(work_dir);
  fsutil::atomic_write(out_path, format_cube(size, table, *key));
  return out_path;
}

}  // namespace kovtan::color_lut
