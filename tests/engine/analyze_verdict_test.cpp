// The analyze job's own rules on hand-made inputs: the verdict, the file digest, the progress events and the
// completion body's shape.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "common/digest.h"
#include "common/errors.h"
#include "engine/cmd_analyze.h"
#include "support/build_cache.h"
#include "support/test_paths.h"

namespace kovtan::analyze_cmd {
namespace {

namespace fs = std::filesystem;

Json with_words(Json result) {
  result["words"] = Json::array({Json{{"word", "a"}, {"start", 0.0}, {"end", 0.1}, {"confidence", 0.9}}});
  return result;
}

TEST(VerdictFor, RulesInOrder) {
  struct Case {
    const char* name;
    Json result;
    Json thresholds;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"no words, sound 2.99", {{"words", Json::array()}, {"sound_s", 2.99}}, Json::object(), "local"},
      {"no words, sound 3.0 (strictly less)", {{"words", Json::array()}, {"sound_s", 3.0}}, Json::object(), "cloud"},
      {"no words, sound absent", {{"words", Json::array()}}, Json::object(), "local"},
      {"no words, sound null", {{"words", nullptr}, {"sound_s", nullptr}}, Json::object(), "local"},
      {"no words, max_wordless_sound_s 0", {{"sound_s", 0.0}}, {{"max_wordless_sound_s", 0}}, "cloud"},
      {"no words: a null min_confidence is never read", {{"sound_s", 1.0}}, {{"min_confidence", nullptr}}, "local"},
      {"limits met exactly", with_words({{"confidence", 0.85}, {"low_confidence_ratio", 0.1}}), Json::object(),
       "local"},
      {"confidence 0.849", with_words({{"confidence", 0.849}, {"low_confidence_ratio", 0.0}}), Json::object(),
       "cloud"},
      {"low share 0.101", with_words({{"confidence", 0.95}, {"low_confidence_ratio", 0.101}}), Json::object(),
       "cloud"},
      {"confidence absent reads as 0", with_words(Json::object()), Json::object(), "cloud"},
      {"confidence null, min_confidence 0", with_words({{"confidence", nullptr}}), {{"min_confidence", 0}}, "local"},
      {"min_confidence as text", with_words({{"confidence", 0.89}}), {{"min_confidence", "0.9"}}, "cloud"},
      {"min_confidence as text, met", with_words({{"confidence", 0.9}}), {{"min_confidence", "0.9"}}, "local"},
      {"other keys ignored", with_words({{"confidence", 0.9}}), {{"something", "else"}}, "local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict_for(c.result, c.thresholds), c.expected);
  }
}

TEST(VerdictFor, ThresholdsThatAreNoNumberFailWhenRead) {
  const Json words = with_words({{"confidence", 0.9}});
  for (const Json& bad : {Json(nullptr), Json("high"), Json::array({0.9}), Json::object()}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(verdict_for(words, {{"min_confidence", bad}}), Error);
  }
  EXPECT_THROW(verdict_for(with_words({{"confidence", "very"}}), Json::object()), Error);
}

TEST(Md5File, EmptyAndOneWholePiece) {
  const std::string dir = kovtan::testing::make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp/analyze");
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {{"empty", ""}, {"exactly 1 MiB", std::string(1048576, 'k')},
                                   {"a piece and a bit", std::string(1048577, 'z')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/f";
    std::ofstream(path, std::ios::binary) << c.bytes;
    EXPECT_EQ(_md5_file(path), digest::md5_hex(c.bytes));
  }
  EXPECT_EQ(_md5_file(dir + "/f"), digest::md5_hex(std::string(1048577, 'z')));
  EXPECT_THROW(_md5_file(dir + "/missing"), Error);
  fs::remove_all(dir);
}

TEST(ProgressThrottle, EventsForFractions) {
  struct Case {
    const char* name;
    std::vector<double> fractions;
    std::vector<std::optional<double>> events;
  };
  const std::vector<Case> cases = {
      {"two-point steps and the end", {0.004, 0.01, 0.025, 0.03, 1.0}, {std::nullopt, 1.0, std::nullopt, 3.0, 100.0}},
      {"3.3 - 1.3 is just below 2", {0.013, 0.033, 0.034}, {1.3, std::nullopt, 3.4}},
      {"the end always reports", {0.995, 1.0}, {99.5, 100.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressThrottle t;
    std::vector<std::optional<double>> got;
    for (double f : c.fractions) got.push_back(t.step(f));
    EXPECT_EQ(got, c.events);
  }
}

TEST(AnalysisCompleteBody, TenKeysInOrderAndWordsOnlyWhenLocal) {
  const Json result = {{"has_audio", true},     {"duration_s", 1.3},
                       {"sound_s", 1.3},        {"words", Json::array({Json{{"word", "lo"}}})},
                       {"segments", Json::array()}, {"confidence", 0.97},
                       {"low_confidence_ratio", 0.0}};
  for (const char* verdict : {"local", "cloud"}) {
    SCOPED_TRACE(verdict);
    const Json body = analysis_complete_body(verdict, "d41d8cd98f00b204e9800998ecf8427e", 123, result, 1.234567);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"verdict", "file_md5", "file_bytes", "has_audio", "duration_s",
                                              "sound_s", "confidence", "low_confidence_ratio", "words", "seconds"}));
    EXPECT_EQ(body["words"].size(), std::string(verdict) == "local" ? 1u : 0u);
    EXPECT_EQ(body["confidence"], 0.97);
    EXPECT_EQ(body["seconds"], 1.23);
  }
}

}  // namespace
}  // namespace kovtan::analyze_cmd
