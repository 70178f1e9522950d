#include "text/transcript_cache.h"

#include <mutex>
#include <utility>

namespace kovtan::indexing {
namespace {

std::mutex& slot_mutex() {
  static std::mutex mu;
  return mu;
}

TranscriptWordsLookup& slot() {
  static TranscriptWordsLookup lookup;
  return lookup;
}

}  // namespace

TranscriptWordsLookup set_transcript_cache(TranscriptWordsLookup lookup) {
  std::lock_guard lock(slot_mutex());
  return std::exchange(slot(), std::move(lookup));
}

std::optional<Json> get_cached_transcript_words(const std::string& video_path) {
  TranscriptWordsLookup lookup;
  {
    std::lock_guard lock(slot_mutex());
    lookup = slot();
  }
  if (!lookup) throw TranscriptCacheUnavailable(NO_TRANSCRIPT_CACHE_MESSAGE);
  return lookup(video_path);
}

}  // namespace kovtan::indexing
