// The recogniser's decoding steps on hand-made inputs: token lists, greedy CTC over hand-made
// log-probabilities, and words with their times and confidences. The network run itself is covered by the
// media tests with a generated model.
#include "speech/recognizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace kovtan::speech {
namespace {

const std::string kMark = "\u2581";

TEST(TokenList, BlankIsTheBlkIdOrTheEntryCount) {
  std::string with_blk, without_blk;
  for (int i = 0; i < 1024; ++i) without_blk += "t" + std::to_string(i) + " " + std::to_string(i) + "\n";
  with_blk = without_blk + "<blk> 1024\n";
  EXPECT_EQ(parse_token_list(with_blk).blank, 1024);
  EXPECT_EQ(parse_token_list(without_blk).blank, 1024);
  EXPECT_EQ(parse_token_list("<blk> 0\na 1\nb 2\n").blank, 0);
  EXPECT_EQ(parse_token_list("<blk> 0\na 1\n<blk> 2\n").blank, 2);   // the last of several
  EXPECT_EQ(parse_token_list("<blk> 5\n<blk> 1\n<blk> 5\n").blank, 1);  // by the map's order: 5 came first
  EXPECT_EQ(parse_token_list("").blank, 0);
  EXPECT_EQ(parse_token_list("no-id-here\n").blank, 0);
}

TEST(TokenList, LinesThatFitAndLinesThatAreSkipped) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<int64_t, std::string>> expected;  // in the map's order
  };
  const std::vector<Case> cases = {
      {"inner blank kept", "a b 3\n", {{3, "a b"}}},
      {"trailing blank skipped", "a 3 \n", {}},
      {"no blank skipped", "abc\n", {}},
      {"letter in the id skipped", "a 3x\n", {}},
      {"empty line skipped", "\n\na 1\n\n", {{1, "a"}}},
      {"line that begins with its only blank skipped", " 4\n", {}},
      {"later line replaces the text, first place kept", "a 1\nb 2\nc 1\n", {{1, "c"}, {2, "b"}}},
      {"leading zeros name the same id", "a 007\nb 7\n", {{7, "b"}}},
      {"every line break", "a 1\rb 2\r\nc 3\vd 4\fe 5\x1c" "f 6\x1dg 7\x1eh 8\xc2\x85i 9\xe2\x80\xa8j 10\xe2\x80\xa9k 11",
       {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}, {6, "f"}, {7, "g"}, {8, "h"}, {9, "i"}, {10, "j"}, {11, "k"}}},
      {"word-start marks kept in the text", kMark + "lo 1\n", {{1, kMark + "lo"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TokenMap map = parse_token_list(c.text);
    std::vector<std::pair<int64_t, std::string>> got;
    for (int64_t id : map.order) got.emplace_back(id, map.text.at(id));
    EXPECT_EQ(got, c.expected);
  }
}

// Rows of log-probabilities whose best column is `ids[f]`, with probability `probs[f]`.
std::vector<float> frames_of(const std::vector<int>& ids, const std::vector<double>& probs, int classes) {
  std::vector<float> lp(ids.size() * classes, std::log(0.001f));
  for (size_t f = 0; f < ids.size(); ++f) lp[f * classes + ids[f]] = static_cast<float>(std::log(probs[f]));
  return lp;
}

TEST(GreedyCtc, RunsBlanksAndUnknownIds) {
  // Columns: 0 blank, 1 x, 2 y, 3 u (not in the map).
  const TokenMap map = parse_token_list("<blk> 0\nx 1\ny 2\n");
  struct Case {
    const char* name;
    std::vector<int> ids;
    std::vector<double> probs;
    std::vector<TokenSpan> expected;
  };
  const std::vector<Case> cases = {
      {"x x blank x", {1, 1, 0, 1}, {0.5, 0.9, 0.8, 0.7}, {{"x", 0, 1, 0.9}, {"x", 3, 3, 0.7}}},
      {"x x y", {1, 1, 2}, {0.6, 0.5, 0.8}, {{"x", 0, 1, 0.6}, {"y", 2, 2, 0.8}}},
      {"x u u x", {1, 3, 3, 1}, {0.5, 0.9, 0.9, 0.6}, {{"x", 0, 0, 0.5}, {"x", 3, 3, 0.6}}},
      {"blanks only", {0, 0, 0}, {0.9, 0.9, 0.9}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> lp = frames_of(c.ids, c.probs, 4);
    const auto spans = greedy_ctc_spans(lp, static_cast<int64_t>(c.ids.size()), 4, map);
    ASSERT_EQ(spans.size(), c.expected.size());
    for (size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].token, c.expected[i].token);
      EXPECT_EQ(spans[i].first, c.expected[i].first);
      EXPECT_EQ(spans[i].last, c.expected[i].last);
      EXPECT_NEAR(spans[i].prob, c.expected[i].prob, 1e-6);
    }
  }
}

TEST(GreedyCtc, TiesGoToTheLowestColumn) {
  const TokenMap map = parse_token_list("<blk> 0\nx 1\ny 2\n");
  const std::vector<float> lp = {-5.0f, -0.5f, -0.5f};
  const auto spans = greedy_ctc_spans(lp, 1, 3, map);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].token, "x");
}

TEST(Words, PiecesJoinIntoWords) {
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"marked piece then unmarked piece", {kMark + "he", "llo"}, {"hello"}},
      {"unmarked first piece starts a word", {"he", "llo", kMark + "you"}, {"hello", "you"}},
      {"mark alone joins the next piece to the previous word", {kMark + "a", kMark, "b"}, {"ab"}},
      {"mark alone at the start starts nothing", {kMark, "b", kMark + "c"}, {"b", "c"}},
      {"a <token> between pieces does not split", {kMark + "to", "<unk>", "day"}, {"today"}},
      {"several marks are all removed", {kMark + kMark + "x"}, {"x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TokenSpan> spans;
    for (size_t i = 0; i < c.tokens.size(); ++i) {
      spans.push_back({c.tokens[i], static_cast<int64_t>(2 * i), static_cast<int64_t>(2 * i), 0.9});
    }
    std::vector<std::string> got;
    for (const auto& w : words_from_spans(spans, 10.0, 0.0)) got.push_back(w.word);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(Words, TimesAndConfidence) {
  struct Case {
    const char* name;
    std::vector<TokenSpan> spans;
    double duration_s, offset_s;
    std::vector<TranscriptWord> expected;
  };
  const std::vector<Case> cases = {
      {"tail of 0.16 s", {{kMark + "a", 10, 14, 0.9}, {kMark + "b", 20, 20, 0.9}}, 5.0, 30.0,
       {{"a", 30.8, 31.36, 0.9}, {"b", 31.6, 31.84, 0.9}}},
      {"next word's start caps the end", {{kMark + "a", 10, 14, 0.9}, {kMark + "b", 16, 16, 0.9}}, 5.0, 30.0,
       {{"a", 30.8, 31.28, 0.9}, {"b", 31.28, 31.52, 0.9}}},
      {"the chunk's end caps the last word", {{kMark + "a", 10, 14, 0.5}}, 1.3, 0.0, {{"a", 0.8, 1.3, 0.5}}},
      {"a word lasts at least 0.04 s", {{kMark + "a", 25, 25, 0.5}}, 1.99, 0.0, {{"a", 2.0, 2.04, 0.5}}},
      {"confidence is the mean of the pieces", {{kMark + "a", 1, 1, 0.9}, {"b", 2, 2, 0.8}, {"c", 3, 3, 0.75}}, 5.0,
       0.0, {{"abc", 0.08, 0.48, 0.817}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(words_from_spans(c.spans, c.duration_s, c.offset_s), c.expected);
  }
}

}  // namespace
}  // namespace kovtan::speech
