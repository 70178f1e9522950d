#include "capsule/asset_doc.h"

#include <stdexcept>

#include "common/pycompat.h"

namespace kovtan::capsule_runtime {
namespace {

const Json kNull;

}  // namespace

AssetDoc::AssetDoc(Json doc) : _doc(std::move(doc)) {
  if (!_doc.is_object()) throw std::invalid_argument("an asset document must be a JSON object");
}

const Json& AssetDoc::field(const char* key) const {
  auto it = _doc.find(key);
  return it == _doc.end() ? kNull : *it;
}

std::string AssetDoc::text_field(const char* key) const {
  const Json& value = field(key);
  if (value.is_null()) return {};
  if (!value.is_string()) {
    throw std::invalid_argument("asset document " + pycompat::py_repr(id()) + ": " + key + " must be text");
  }
  return value.get<std::string>();
}

std::string AssetDoc::id() const {
  const Json& value = field("_id");
  if (value.is_null()) return {};
  if (!value.is_string()) throw std::invalid_argument("asset document id must be text");
  return value.get<std::string>();
}

std::string AssetDoc::kind() const { return text_field("kind"); }
std::string AssetDoc::content_type() const { return text_field("content_type"); }
std::string AssetDoc::storage_key() const { return text_field("storage_key"); }
std::string AssetDoc::stored_path() const { return text_field("stored_path"); }

std::optional<std::string> AssetDoc::content_etag() const {
  if (field("content_etag").is_null()) return std::nullopt;
  return text_field("content_etag");
}

long long AssetDoc::size_bytes() const {
  const Json& value = field("size_bytes");
  if (pycompat::reads_as_false(value)) return 0;
  // Lists, maps and non-numeric texts have no whole-number reading.
  const std::optional<long long> n = value.is_structured() ? std::nullopt : pycompat::to_int(value);
  if (!n) {
    throw std::invalid_argument("asset document " + pycompat::py_repr(id()) + ": size_bytes is not a whole number");
  }
  return *n;
}

bool AssetDoc::local_only() const { return !pycompat::reads_as_false(field("local_only")); }

const Json& AssetDoc::transcript_words() const { return field("transcript_words"); }
const Json& AssetDoc::speaker_names() const { return field("speaker_names"); }
const Json& AssetDoc::visual_beats() const { return field("visual_beats"); }

}  // namespace kovtan::capsule_runtime
