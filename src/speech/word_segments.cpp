#include "speech/word_segments.h"

namespace kovtan::speech {
namespace {

constexpr size_t kSentenceMinWords = 3;

bool ends_sentence(const std::string& text) {
  if (text.empty()) return true;
  const char last = text.back();
  return last == '.' || last == '?' || last == '!';
}

}  // namespace

std::vector<TranscriptSegment> segments_from_words(const std::vector<TranscriptWord>& words) {
  std::vector<TranscriptSegment> segments;
  std::vector<const TranscriptWord*> group;
  const auto flush = [&] {
    if (group.empty()) return;
    TranscriptSegment seg{group.front()->start, group.back()->end, {}};
    for (size_t i = 0; i < group.size(); ++i) {
      if (i) seg.text += ' ';
      seg.text += group[i]->word;
    }
    segments.push_back(std::move(seg));
    group.clear();
  };
  for (const TranscriptWord& w : words) {
    if (!group.empty()) {
      const TranscriptWord& last = *group.back();
      if (w.start - last.end >= SEGMENT_GAP_S || (ends_sentence(last.word) && group.size() >= kSentenceMinWords)) {
        flush();
      }
    }
    group.push_back(&w);
  }
  flush();
  return segments;
}

}  // namespace kovtan::speech
