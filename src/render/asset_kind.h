// What the render passes need to know about a clip's source asset before encoding it: its media kind, whether
// its type or file name may carry alpha, whether it is a QuickTime file, whether a file's pixel format really
// has alpha (one ffprobe run), whether a layer segment must keep alpha, and the etag that keys cached segments.
// Thread-safety: stateless; every call makes its own lookup in the `assets` collection and may run on any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/services.h"
#include "timeline/records.h"

namespace kovtan::timeline_render {

// Content types that may carry an alpha channel ("video/quicktime" is deliberately absent: only a probe can
// tell whether a .mov has alpha).
inline constexpr std::array<std::string_view, 7> ALPHA_CONTENT_TYPES = {
    "image/png", "image/apng", "image/webp", "image/gif", "image/avif", "image/tiff", "video/webm"};

// File-name endings that may carry alpha, tested in this order (".mov" is absent for the same reason).
inline constexpr std::array<std::string_view, 8> ALPHA_EXTENSIONS = {".webm", ".png", ".apng", ".webp",
                                                                      ".gif",  ".avif", ".tif", ".tiff"};

// The asset's "kind" when non-empty, returned unchanged ("Image" stays "Image"); otherwise from the content
// type, case kept: "image/..." -> "image", "audio/..." -> "audio", anything else "video".
std::string _asset_kind(const services::DocumentDatabase& db, const Json& asset_id);

// The lower-cased content type is one of ALPHA_CONTENT_TYPES, or the lower-cased storage key or stored path
// ends with one of ALPHA_EXTENSIONS.
bool _asset_has_alpha(const services::DocumentDatabase& db, const Json& asset_id);

// The lower-cased content type is "video/quicktime", or the storage key or stored path ends with ".mov".
bool _asset_is_quicktime(const services::DocumentDatabase& db, const Json& asset_id);

// Whether ffprobe reports alpha for the first video stream of `source_path`: an alpha pixel format, or the
// Matroska alpha flag of a VP9 WebM (whose pixel format reads yuv420p). Never fails: a missing ffprobe, a
// time-out after 30 s or unreadable output all give false.
bool _source_has_alpha(const std::string& source_path);

// Reads the probe's "pix_fmt=<name>" and "TAG:alpha_mode=<flag>" lines: an alpha pixel format (after trimming
// and lower-casing) or alpha_mode 1 means alpha; anything else, empty output included, means none.
bool _probe_reports_alpha(std::string_view probe_output);

// Whether an ffprobe pixel-format name carries alpha: it contains "yuva", or begins with "rgba", "bgra",
// "argb", "abgr", "gbrap" or "ya". `pix_fmt` is expected trimmed and lower-cased.
bool _is_alpha_pix_fmt(std::string_view pix_fmt);

// Whether a layer clip's segment must keep alpha: a chroma key is set, or the asset may carry alpha by type
// or name, or (only with a non-empty `source_path`) the asset is QuickTime and the file probes with alpha.
bool _layer_preserve_alpha(const services::DocumentDatabase& db, const timeline::Clip& clip,
                           const std::optional<std::string>& source_path = std::nullopt);

// The asset document's "content_etag" as stored (a value that is not text in its quoted form); nullopt when
// the document or the field is missing or null.
std::optional<std::string> _asset_content_etag(const services::DocumentDatabase& db, const Json& asset_id);

// All of the above propagate the database's own errors (a database without an `assets` collection, a failed
// lookup); a missing document reads as an empty one.

}  // namespace kovtan::timeline_render
