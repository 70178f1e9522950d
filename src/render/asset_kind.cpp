#include "render/asset_kind.h"

#include <algorithm>
#include <exception>

#include "common/json_text.h"
#include "common/process.h"
#include "common/pycompat.h"
#include "common/utf8_text.h"
#include "timeline/field_values.h"

namespace kovtan::timeline_render {
namespace {

// The asset's document, or an empty one when the collection has none under that id. Database errors (no
// "assets" collection, a refused lookup) propagate.
Json asset_doc(const services::DocumentDatabase& db, const Json& asset_id) {
  std::optional<Json> doc = db.collection("assets").find_one(Json{{"_id", asset_id}});
  if (!doc || !doc->is_object()) return Json::object();
  return *std::move(doc);
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The storage key, then the stored path, lower-cased, as the names that may reveal a file's format.
std::array<std::string, 2> lowered_names(const Json& doc) {
  return {pycompat::lower(timeline::field_text(doc, "storage_key")),
          pycompat::lower(timeline::field_text(doc, "stored_path"))};
}

std::string_view trim_space(std::string_view s) {
  const char* space = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

}  // namespace

std::string _asset_kind(const services::DocumentDatabase& db, const Json& asset_id) {
  Json doc = asset_doc(db, asset_id);
  std::string kind = timeline::field_text(doc, "kind");
  if (!kind.empty()) return kind;
  // The prefix test keeps case on purpose: the editor stores lower-case types, and "Image/PNG" was never
  // treated as an image.
  std::string content_type = timeline::field_text(doc, "content_type");
  if (starts_with(content_type, "image/")) return "image";
  if (starts_with(content_type, "audio/")) return "audio";
  return "video";
}

bool _asset_has_alpha(const services::DocumentDatabase& db, const Json& asset_id) {
  Json doc = asset_doc(db, asset_id);
  std::string content_type = pycompat::lower(timeline::field_text(doc, "content_type"));
  if (std::find(ALPHA_CONTENT_TYPES.begin(), ALPHA_CONTENT_TYPES.end(), content_type) != ALPHA_CONTENT_TYPES.end())
    return true;
  for (const std::string& name : lowered_names(doc)) {
    for (std::string_view ext : ALPHA_EXTENSIONS) {
      if (ends_with(name, ext)) return true;
    }
  }
  return false;
}

bool _asset_is_quicktime(const services::DocumentDatabase& db, const Json& asset_id) {
  Json doc = asset_doc(db, asset_id);
  if (pycompat::lower(timeline::field_text(doc, "content_type")) == "video/quicktime") return true;
  for (const std::string& name : lowered_names(doc)) {
    if (ends_with(name, ".mov")) return true;
  }
  return false;
}

bool _is_alpha_pix_fmt(std::string_view pix_fmt) {
  if (pix_fmt.find("yuva") != std::string_view::npos) return true;
  for (std::string_view prefix : {"rgba", "bgra", "argb", "abgr", "gbrap", "ya"}) {
    if (starts_with(pix_fmt, prefix)) return true;
  }
  return false;
}

bool _source_has_alpha(const std::string& source_path) {
  process::RunResult run;
  try {
    // Besides the pixel format, the Matroska alpha flag: ffprobe's built-in VP9 decoder reports a WebM with an
    // alpha plane as plain yuv420p, and only the stream's alpha_mode tag tells it apart.
    run = process::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                        "stream=pix_fmt:stream_tags=alpha_mode", "-of", "default=nw=1", source_path},
                       30.0);
  } catch (const std::exception&) {
    // Not installed, not startable or past the time limit: the file is treated as opaque.
    return false;
  }
  // The exit status says nothing useful here: a failed probe prints no pixel format.
  if (!utf8_text::is_valid(run.out)) return false;
  return _probe_reports_alpha(run.out);
}

bool _probe_reports_alpha(std::string_view probe_output) {
  std::string_view rest = probe_output;
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    std::string_view line = trim_space(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    if (starts_with(line, "pix_fmt=")) {
      if (_is_alpha_pix_fmt(pycompat::lower(trim_space(line.substr(8))))) return true;
    } else if (starts_with(line, "TAG:alpha_mode=")) {
      if (trim_space(line.substr(15)) == "1") return true;
    }
  }
  return false;
}

bool _layer_preserve_alpha(const services::DocumentDatabase& db, const timeline::Clip& clip,
                           const std::optional<std::string>& source_path) {
  if (!pycompat::reads_as_false(clip.chroma_key)) return true;
  if (_asset_has_alpha(db, clip.source_asset_id)) return true;
  // A .mov may or may not carry alpha; only the file itself can tell, and only when the caller has it.
  if (source_path && !source_path->empty() && _asset_is_quicktime(db, clip.source_asset_id)) {
    return _source_has_alpha(*source_path);
  }
  return false;
}

std::optional<std::string> _asset_content_etag(const services::DocumentDatabase& db, const Json& asset_id) {
  Json doc = asset_doc(db, asset_id);
  auto it = doc.find("content_etag");
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return json_text::quoted_value_text(*it);
}

}  // namespace kovtan::timeline_render
