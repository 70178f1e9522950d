// The outside transcript cache that the caption tool asks first: the timed words of a video whose transcript
// it already holds. The engine carries no cache of its own; an embedding application installs a lookup, and
// without one asking for words throws TranscriptCacheUnavailable.
// Thread-safety: the lookup slot is guarded by a lock; a lookup must be safe on the caller's thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/json.h"

namespace kovtan::indexing {

// A list of word records ({"word", "start", "end"}, in spoken order) for a video, or nullopt when the cache
// holds no transcript for it.
using TranscriptWordsLookup = std::function<std::optional<Json>(const std::string& video_path)>;

class TranscriptCacheUnavailable : public Error {
 public:
  using Error::Error;
};

inline constexpr const char* NO_TRANSCRIPT_CACHE_MESSAGE =
    "The transcript cache is not available: no transcript cache is installed";

// Installs the lookup for the process; an empty function removes it. Returns the previous one.
TranscriptWordsLookup set_transcript_cache(TranscriptWordsLookup lookup);
// The installed lookup's answer; throws TranscriptCacheUnavailable when none is installed.
std::optional<Json> get_cached_transcript_words(const std::string& video_path);

}  // namespace kovtan::indexing
