// A typed, read-only view of an asset document as the capsule carries it (an entry of the capsule's `docs`,
// or a CapsuleDB lookup result). Every field but `_id` is optional; each accessor says what an absent field
// reads as. A field of the wrong JSON type raises std::invalid_argument naming the document and the field.
// Thread-safety: immutable after construction; safe to read from any thread.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace kovtan::capsule_runtime {

class AssetDoc {
 public:
  // Keeps a copy of `doc`, which must be a JSON object (std::invalid_argument otherwise).
  explicit AssetDoc(Json doc);

  const Json& doc() const { return _doc; }

  // `_id`; "" when absent.
  std::string id() const;
  // "video", "audio" or "image"; "" when absent or null (the render pipeline then goes by content_type).
  std::string kind() const;
  // MIME type; "" when absent or null.
  std::string content_type() const;
  // Object-storage key; "" when absent or null, meaning the asset has no cloud copy.
  std::string storage_key() const;
  // Where the service ingested the file (its extension names the cached copy); "" when absent or null.
  std::string stored_path() const;
  // MD5 of the bytes as the capsule gives it (quotes and letter case kept); nullopt when absent or null.
  std::optional<std::string> content_etag() const;
  // The file's size; 0 when absent or reading as false, else the value as a whole number (a numeric text
  // counts); std::invalid_argument when it is not one.
  long long size_bytes() const;
  // True when the file exists only as the user's own copy: the value is present and does not read as false.
  bool local_only() const;
  // Analysis results, null when absent (not analysed yet): a list of {word, start, end[, speaker_id]}, a map
  // of speaker id to name, a list of {start, end, text}.
  const Json& transcript_words() const;
  const Json& speaker_names() const;
  const Json& visual_beats() const;

 private:
  const Json& field(const char* key) const;
  std::string text_field(const char* key) const;

  Json _doc;
};

}  // namespace kovtan::capsule_runtime
