// Turns an asset clip into something ffmpeg can read: finds its source document ("assets", then the shared
// "transition_assets" and "sfx_assets" libraries), works out its object-storage key, and gets a local file
// through the asset library or a download through the object store's public URL; also many clips at once.
// Thread-safety: stateless; the services are looked up at every call and must accept concurrent callers.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/services.h"
#include "timeline/records.h"

namespace kovtan::timeline_render {

// Key prefixes of the shared libraries whose documents may lack a storage key ("assets" has none).
inline const std::map<std::string, std::string>& LIBRARY_KEY_PREFIXES() {
  static const std::map<std::string, std::string> prefixes = {{"transition_assets", "transitions/"},
                                                              {"sfx_assets", "sfx/"}};
  return prefixes;
}

// The collections searched for a clip's source document, in order.
inline constexpr std::array<const char*, 3> SOURCE_COLLECTIONS = {"assets", "transition_assets", "sfx_assets"};

// How messages name a collection's documents: "Transition", "Sound effect", else "Asset".
std::string _collection_label(const std::string& collection);

// A source document and the name of the collection that holds it.
struct SourceDoc {
  Json doc = Json::object();
  std::string collection;
};

// The local file of an asset clip's source. Throws RenderError for a clip that is not an asset clip (or has
// no asset id), an id no collection holds, an asset without a cloud copy, and a storage key whose file could
// be neither resolved nor downloaded. Errors of the database and of ensure_local_file pass through unchanged.
std::string _clip_source_path(const timeline::Clip& clip, const services::DocumentDatabase& db);

// The object store's public URL for the clip's storage key when it offers one, else _clip_source_path. Same
// failures.
std::string _clip_source_ref(const timeline::Clip& clip, const services::DocumentDatabase& db);

// Refuses, with a RenderError naming the clip, a local source file whose format opens other files or
// addresses (a playlist, a list, an image sequence) instead of holding its media itself. Addresses and files
// that do not exist are left to the encode, which reports them as before.
void _require_single_medium(const timeline::Clip& clip, const std::string& source);

// Refuses, with a RenderError in words a user can act on, a local source file that a video clip cannot show
// as a picture, before any encode: "Clip 'c1': the downloaded file is not a video this engine can read"
// (an HTML page, a truncated file), with ffmpeg's last line after it in brackets when it says more (without
// the file's path or a memory address), or "Clip 'c1': its source has no picture" (sound alone, or sound
// with a cover picture). Addresses and files that do not exist are left to the encode.
void _require_picture(const timeline::Clip& clip, const std::string& source);

// The first document, in SOURCE_COLLECTIONS order, whose "_id" equals the clip's source_asset_id (an empty
// document counts as found). Throws RenderError "No asset found with id ..." when none has it.
SourceDoc _find_source_doc(const timeline::Clip& clip, const services::DocumentDatabase& db);

// The document's "storage_key" when non-empty; for a library collection, its prefix followed by the last
// component of "stored_path" (backslashes read as "/") when that is non-empty; otherwise nullopt.
std::optional<std::string> _effective_storage_key(const Json& doc, const std::string& collection);

// A local copy of the object at the store's public URL for `storage_key`, kept in the temp folder's
// "zq_asset_restore" as "public_<key with / as _>" and reused while its size is not 0. nullopt for an empty
// key, no URL, or any failure of the download itself (no partial file is left). Throws only when the restore
// folder cannot be created or the existing file cannot be examined.
std::optional<std::string> _download_via_public_url(const std::optional<std::string>& storage_key);

// _clip_source_path for every distinct clip id (the last clip with an id stands for it) on min(16, distinct
// ids) threads. Keys are the clip ids as text (an id that is not text in its quoted form). The first failing
// clip in first-occurrence order wins, after the running resolutions end.
std::map<std::string, std::string> _prefetch_clip_source_paths(const std::vector<timeline::Clip>& clips,
                                                               const services::DocumentDatabase& db);

}  // namespace kovtan::timeline_render
