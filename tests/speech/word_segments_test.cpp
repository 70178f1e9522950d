#include "speech/word_segments.h"

#include <gtest/gtest.h>

#include <vector>

namespace kovtan::speech {
namespace {

struct W {
  const char* text;
  double start, end;
};

std::vector<TranscriptWord> words_of(const std::vector<W>& ws) {
  std::vector<TranscriptWord> out;
  for (const W& w : ws) out.push_back({w.text, w.start, w.end, 0.9});
  return out;
}

TEST(SegmentsFromWords, Boundaries) {
  struct Case {
    const char* name;
    std::vector<W> words;
    std::vector<TranscriptSegment> expected;
  };
  const std::vector<Case> cases = {
      {"no words", {}, {}},
      {"one word", {{"hi", 0.5, 0.9}}, {{0.5, 0.9, "hi"}}},
      {"gap 1.00 -> 1.70 splits (0.7 exactly)", {{"a", 0.5, 1.0}, {"b", 1.7, 2.0}}, {{0.5, 1.0, "a"}, {1.7, 2.0, "b"}}},
      {"gap 10.00 -> 10.70 does not (just below 0.7)", {{"a", 9.5, 10.0}, {"b", 10.7, 11.0}}, {{9.5, 11.0, "a b"}}},
      {"gap 2.00 -> 2.69 keeps", {{"a", 1.5, 2.0}, {"b", 2.69, 3.0}}, {{1.5, 3.0, "a b"}}},
      {"gap 2.00 -> 2.71 splits", {{"a", 1.5, 2.0}, {"b", 2.71, 3.0}}, {{1.5, 2.0, "a"}, {2.71, 3.0, "b"}}},
      {"a sentence end closes a group of three",
       {{"Yes.", 0.0, 0.3}, {"I", 0.4, 0.5}, {"agree.", 0.6, 0.9}, {"Thanks", 1.0, 1.3}},
       {{0.0, 0.9, "Yes. I agree."}, {1.0, 1.3, "Thanks"}}},
      {"not a group of one or two",
       {{"Hi.", 0.0, 0.3}, {"there.", 0.4, 0.7}, {"friend", 0.8, 1.1}}, {{0.0, 1.1, "Hi. there. friend"}}},
      {"question and exclamation marks close too",
       {{"a", 0.0, 0.1}, {"b", 0.2, 0.3}, {"c?", 0.4, 0.5}, {"d", 0.6, 0.7}, {"e", 0.8, 0.9}, {"f!", 1.0, 1.1},
        {"g", 1.2, 1.3}},
       {{0.0, 0.5, "a b c?"}, {0.6, 1.1, "d e f!"}, {1.2, 1.3, "g"}}},
      {"comma, quote after the stop, colon close nothing",
       {{"a", 0.0, 0.1}, {"b,", 0.2, 0.3}, {"c.\"", 0.4, 0.5}, {"d:", 0.6, 0.7}, {"e)", 0.8, 0.9}, {"f", 1.0, 1.1}},
       {{0.0, 1.1, "a b, c.\" d: e) f"}}},
      {"an empty word ends a sentence and leaves two spaces",
       {{"a", 0.0, 0.1}, {"b", 0.2, 0.3}, {"", 0.4, 0.5}, {"c", 0.6, 0.7}, {"", 0.8, 0.9}, {"d", 1.0, 1.1}}, 
       {{0.0, 0.5, "a b "}, {0.6, 1.1, "c  d"}}},
      {"overlapping words never split by the gap", {{"a", 1.0, 3.0}, {"b", 2.0, 2.5}}, {{1.0, 2.5, "a b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(segments_from_words(words_of(c.words)), c.expected);
  }
}

}  // namespace
}  // namespace kovtan::speech
