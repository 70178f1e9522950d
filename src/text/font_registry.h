// The font family registry: a family of the public font repository, named by a text layer, becomes a Font.
// The family is looked up by its slug in the index file "google_fonts_index.json" of the fonts folder; one of
// its files is chosen for the wanted weight, fetched into the download cache the first time it is needed
// (font_download.cpp), loaded at the wanted size and, for a variable font, set to the named instance whose
// weight is nearest. Fonts are kept for the life of the registry under (slug, weight, size); a family whose
// download failed is not tried again by that registry. A missing or unreadable index makes every family absent,
// and so does one that is not a regular file of at most kMaxIndexBytes (a pipe is never waited on), with a
// warning: the repository's whole index is well under a megabyte, and a file many times that is not one.
//
// Downloads: GET <raw base>/google/fonts/main/<licence folder>/<slug>/<file, percent-encoded> with
// "User-Agent: Mozilla/5.0"; the 4 s time-out bounds connecting, every wait for data and the whole exchange,
// a peer sending less than 1 KiB a second is given up, and the settings' `cancelled` (the engine's: the
// job's abort) ends a download within about a second. The raw base (scheme and host) is the setting
// KOVTAN_FONT_RAW_BASE: https, or http to a loopback host. Only a body of at least
// 1000 bytes that opens as a whole font (Font::opens) is stored, by an atomic replace, at <cache>/<slug>/<file>;
// a cached file is reused when it is larger than 1000 bytes and opens as a whole font, else it is fetched
// again (one that does not open is first discarded, with a warning). The cache is the fonts folder's
// "_cache" when it can be written, else the private folder "mardelo_font_cache-<uid>" (0700) in the process's
// temporary folder; a "_cache" or a family folder that is a link, and an existing fallback that is not a
// plain folder of this user closed to others, are refused with std::system_error.
//
// Thread-safety: none; the engine's registry serves its one drawing thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.h"
#include "text/font.h"

namespace kovtan::font_registry {

using motion_graphics::FontPtr;

inline constexpr int DOWNLOAD_TIMEOUT_S = 4;
inline constexpr std::size_t kMinFontBytes = 1000;  // a cached file must be larger, a body at least this long
inline constexpr std::string_view kDefaultRawBase = "https://raw.githubusercontent.com";

struct RegistrySettings {
  std::string fonts_dir;
  // Scheme and host (and port) of the repository's raw files; checked by check_raw_base.
  std::string raw_base = std::string(kDefaultRawBase);
  double download_timeout_s = DOWNLOAD_TIMEOUT_S;
  // The process's temporary folder, asked when the fallback cache is chosen.
  std::function<std::string()> temp_dir;
  // True ends a download under way (and any later one) as a failure.
  std::function<bool()> cancelled;
};

// `value` as a raw base ("https://host[:port]", or "http://" to 127.0.0.0/8, ::1 or localhost), without a
// trailing "/"; throws std::invalid_argument for anything else (a path, a query, user info, other schemes).
std::string check_raw_base(std::string_view value);

struct FamilyListing {
  std::string slug;
  std::string name;
};

// The largest family index read: 8 MiB, about ten times the repository's whole index.
inline constexpr std::size_t kMaxIndexBytes = std::size_t{8} << 20;

class FamilyRegistry {
 public:
  explicit FamilyRegistry(RegistrySettings settings);

  // A Font of the family, or null when the family cannot be supplied. Errors of a malformed index (not an
  // object, an entry that is not an object) and of making the cache folders reach the caller.
  FontPtr get_font_by_family(const std::string& family, int weight = 700, int size = 60);
  // Whether the file get_font_by_family would choose is in the download cache (fetching it if needed).
  bool prewarm(const std::string& family, int weight = 700);
  // {slug, name} of every family, sorted by the lower-cased name (stable); throws when an entry has no name.
  std::vector<FamilyListing> list_families();

  // The local path of a family's file, fetched when needed; nullopt when the family is not in the index or
  // its download failed now or earlier.
  std::optional<std::string> _download(const std::string& slug, const std::string& filename);
  std::string _resolve_cache_dir();
  const Json& _load_index();
  bool download_failed(const std::string& slug) const { return failed_.count(slug) != 0; }
  // The address a file is requested from.
  std::string file_url(const std::string& licence, const std::string& slug, const std::string& filename) const;

 private:
  // The slug's index entry, null when absent or empty; throws for an index or entry that is not an object.
  const Json* index_entry(const std::string& slug);
  // The entry's files, empty when the family cannot be supplied.
  std::vector<std::string> family_files(const std::string& slug);
  bool cached_file_usable(const std::string& path);
  bool fetch(const std::string& url, const std::string& target);

  RegistrySettings settings_;
  std::string raw_base_;        // checked; "" when the setting was refused (downloads then fail)
  std::optional<Json> index_;
  std::optional<std::string> cache_dir_;
  bool cache_dir_checked_ = false;  // false while a fallback cache has not passed its checks
  std::map<std::tuple<std::string, int, int>, FontPtr> fonts_;
  std::set<std::string> failed_;
  std::set<std::string> verified_files_;  // cached files already opened once by this registry
};

// The engine's registry: fonts_dir(), $KOVTAN_FONT_RAW_BASE, fsutil::temp_dir().
FamilyRegistry& registry();

FontPtr get_font_by_family(const std::string& family, int weight = 700, int size = 60);
bool prewarm(const std::string& family, int weight = 700);
std::vector<FamilyListing> list_families();

// Lower-cased, then everything but a-z and 0-9 removed.
std::string _slugify(std::string_view family);
// The weight a name suggests: the first weight word it contains (in the table's order), else 400.
int _pick_weight_from_filename(std::string_view filename);
// (file, is_variable): the first variable file ("[" in the name) of the non-italic files (of all files when
// every one is italic), else the file whose weight is nearest to `target_weight`, the earlier on a tie.
std::pair<std::string, bool> _pick_best_file(const std::vector<std::string>& files, int target_weight);
// The weight a named instance of a variable font suggests: the same rule on the name without its spaces, so
// that "Semi Bold" weighs 600 as "SemiBold" does, not 700.
int instance_weight(std::string_view name);
// UTF-8 bytes of a file name with everything but ASCII letters, digits, "_.-~/" written as %XX.
std::string _quote_filename(std::string_view filename);

}  // namespace kovtan::font_registry
