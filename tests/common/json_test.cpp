#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovtan::json {
namespace {

using Writer = std::string (*)(const Json&);

struct NamedWriter {
  const char* name;
  Writer write;
};

const std::vector<NamedWriter> kAllWriters = {
    {"dumps", dumps}, {"dumps_sorted", dumps_sorted}, {"canonical_json", canonical_json}};

// ---- numbers -----------------------------------------------------------------------------------------

struct NumberCase {
  Json value;
  std::string text;
};

TEST(JsonWriters, NumbersReadTheSameInAllThreeForms) {
  const std::vector<NumberCase> cases = {
      {Json(100.0), "100.0"},
      {Json(1e16), "1e+16"},
      {Json(1e15), "1000000000000000.0"},
      {Json(9999999999999998.0), "9999999999999998.0"},
      {Json(1e-05), "1e-05"},
      {Json(0.0001), "0.0001"},
      {Json(0.0), "0.0"},
      {Json(-0.0), "-0.0"},
      {Json(1.5e300), "1.5e+300"},
      {Json(2.5e-07), "2.5e-07"},
      {Json(0.1), "0.1"},
      {Json(-1.5), "-1.5"},
      {Json(1.0 / 3.0), "0.3333333333333333"},
      {Json(123456789012345678.0), "1.2345678901234568e+17"},
      {Json(5e-324), "5e-324"},
      {Json(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {Json(3), "3"},
      {Json(3.0), "3.0"},
      {Json(-42), "-42"},
      {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Json(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json(true), "true"},
      {Json(nullptr), "null"},
  };
  for (const auto& writer : kAllWriters) {
    for (const auto& c : cases) {
      EXPECT_EQ(writer.write(c.value), c.text) << writer.name;
      EXPECT_EQ(writer.write(Json::array({c.value})), "[" + c.text + "]") << writer.name;
    }
  }
}

TEST(JsonWriters, NonFiniteRealsAreWordsOnlyInSortedDumps) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(dumps_sorted(Json::array({nan, inf, -inf, -0.0})), "[NaN, Infinity, -Infinity, -0.0]");
  for (double bad : {nan, inf, -inf}) {
    // Nested deep inside a value, the writer still refuses rather than writing part of it.
    const Json nested = {{"ok", 1}, {"list", Json::array({1, Json{{"x", bad}}})}};
    EXPECT_THROW(dumps(Json(bad)), std::invalid_argument);
    EXPECT_THROW(dumps(nested), std::invalid_argument);
    EXPECT_THROW(canonical_json(nested), std::invalid_argument);
  }
}

// ---- texts -------------------------------------------------------------------------------------------

struct TextCase {
  std::string text;
  std::string as_dumps;
  std::string as_sorted;
  std::string as_canonical;
};

TEST(JsonWriters, TextEscapesDifferByForm) {
  const std::vector<TextCase> cases = {
      {"a/b", R"("a/b")", R"("a/b")", R"("a/b")"},
      {"q\"b\\s", R"("q\"b\\s")", R"("q\"b\\s")", R"("q\"b\\s")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")",
       R"("\u0000\u0001\u001f")"},
      {"\x7f", R"("\u007f")", R"("\u007f")", "\"\x7f\""},
      {" ~", R"(" ~")", R"(" ~")", R"(" ~")"},
      {"caf\u00e9", R"("caf\u00e9")", R"("caf\u00e9")", "\"caf\u00e9\""},
      {"\u2014", R"("\u2014")", R"("\u2014")", "\"\u2014\""},
      {"\u2028\u00ad", R"("\u2028\u00ad")", R"("\u2028\u00ad")", "\"\u2028\u00ad\""},
      {"\uffff", R"("\uffff")", R"("\uffff")", "\"\uffff\""},
      {"\U0001F600", R"("\ud83d\ude00")", R"("\ud83d\ude00")", "\"\U0001F600\""},
      {"\U0010FFFF", R"("\udbff\udfff")", R"("\udbff\udfff")", "\"\U0010FFFF\""},
      {"", R"("")", R"("")", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dumps(Json(c.text)), c.as_dumps) << c.as_dumps;
    EXPECT_EQ(dumps_sorted(Json(c.text)), c.as_sorted) << c.as_dumps;
    EXPECT_EQ(canonical_json(Json(c.text)), c.as_canonical) << c.as_dumps;
    // Keys are written by the same rules as values.
    EXPECT_EQ(canonical_json(Json{{c.text, 0}}), "{" + c.as_canonical + ":0}");
    EXPECT_EQ(dumps(Json{{c.text, 0}}), "{" + c.as_dumps + ": 0}");
  }
}

TEST(JsonWriters, InvalidUtf8IsRefusedInValuesAndKeys) {
  const std::vector<std::string> bad = {
      "\xff", "a\x80", "\xc0\xaf",  // stray byte, lone continuation, overlong '/'
      "\xe2\x82", "\xed\xa0\x80",  // truncated, encoded surrogate
      "\xf4\x90\x80\x80",  // beyond U+10FFFF
  };
  for (const auto& writer : kAllWriters) {
    for (const auto& text : bad) {
      EXPECT_THROW(writer.write(Json(text)), std::invalid_argument) << writer.name;
      EXPECT_THROW(writer.write(Json{{"k", Json::array({text})}}), std::invalid_argument) << writer.name;
      EXPECT_THROW(writer.write(Json{{text, 1}}), std::invalid_argument) << writer.name;
    }
  }
}

TEST(JsonWriters, BinaryValuesAreRefused) {
  for (const auto& writer : kAllWriters) {
    EXPECT_THROW(writer.write(Json::binary({1, 2})), std::invalid_argument) << writer.name;
  }
}

// ---- structure and key order -------------------------------------------------------------------------

Json sample_document() {
  Json doc = Json::object();
  doc["b"] = 1;
  doc["a"] = Json::array({1, 2.5, Json{{"z", nullptr}, {"y", true}}});
  doc["\u00e9"] = Json::object();
  doc["B"] = Json::array();
  doc["\U0001F600"] = "x";
  doc["\uffff"] = -0.0;
  doc["k"] = Json::array({Json::array(), Json::object(), "s/t"});
  return doc;
}

TEST(JsonWriters, DumpsKeepsMemberOrder) {
  EXPECT_EQ(dumps(sample_document()),
            R"({"b": 1, "a": [1, 2.5, {"z": null, "y": true}], "\u00e9": {}, "B": [], "\ud83d\ude00": "x", )"
            R"("\uffff": -0.0, "k": [[], {}, "s/t"]})");
}

TEST(JsonWriters, SortedFormsOrderKeysByCodePoint) {
  // U+FFFF sorts before U+1F600 by code point (it would not by UTF-16 units).
  EXPECT_EQ(dumps_sorted(sample_document()),
            R"({"B": [], "a": [1, 2.5, {"y": true, "z": null}], "b": 1, "k": [[], {}, "s/t"], "\u00e9": {}, )"
            R"("\uffff": -0.0, "\ud83d\ude00": "x"})");
  EXPECT_EQ(canonical_json(sample_document()),
            "{\"B\":[],\"a\":[1,2.5,{\"y\":true,\"z\":null}],\"b\":1,\"k\":[[],{},\"s/t\"],\"\u00e9\":{},"
            "\"\uffff\":-0.0,\"\U0001F600\":\"x\"}");
}

TEST(JsonWriters, EmptyContainers) {
  for (const auto& writer : kAllWriters) {
    EXPECT_EQ(writer.write(Json::object()), "{}") << writer.name;
    EXPECT_EQ(writer.write(Json::array()), "[]") << writer.name;
  }
  EXPECT_EQ(dumps(Json{{"a", Json::object()}, {"b", Json::array()}}), R"({"a": {}, "b": []})");
}

// ---- parse_strict ------------------------------------------------------------------------------------

TEST(ParseStrict, KeepsIntegersAndRealsApart) {
  struct Case {
    std::string text;
    Json::value_t type;
  };
  const std::vector<Case> cases = {
      {"3", Json::value_t::number_unsigned},
      {"-3", Json::value_t::number_integer},
      {"-0", Json::value_t::number_integer},
      {"3.0", Json::value_t::number_float},
      {"1e2", Json::value_t::number_float},
      {"-0.0", Json::value_t::number_float},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"-9223372036854775808", Json::value_t::number_integer},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_strict(c.text).type(), c.type) << c.text;
  EXPECT_EQ(parse_strict("18446744073709551615").get<std::uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(std::signbit(parse_strict("-0.0").get<double>()));
}

TEST(ParseStrict, WrittenBackByDumpsUnchanged) {
  const std::vector<std::string> texts = {
      R"({"z": 1, "a": [1.0, 2, -0.0, 1e-05, 1e+16, 100.0], "m": {"\u00e9\ud83d\ude00": "a/b\n"}})",
      R"([null, true, false, "", {}, []])",
      R"("\u007f")",
  };
  for (const auto& text : texts) EXPECT_EQ(dumps(parse_strict(text)), text);
}

TEST(ParseStrict, SurroundingWhitespaceIsAllowed) {
  EXPECT_EQ(dumps(parse_strict(" \t\r\n{\"a\": [1]} \n\t\r ")), R"({"a": [1]})");
}

TEST(ParseStrict, RepeatedKeyKeepsFirstPositionAndLastValue) {
  EXPECT_EQ(dumps(parse_strict(R"({"a": 1, "b": 2, "a": 3})")), R"({"a": 3, "b": 2})");
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a": {"x": 1, "y": 2}, "b": 0, "a": {"z": 3}})", R"({"a": {"z": 3}, "b": 0})"},
      {R"({"a": [1, {"a": 1, "a": 2}], "a": [{"b": 1, "c": 2, "b": 3}]})", R"({"a": [{"b": 3, "c": 2}]})"},
      {R"({"k": {"k": 1}, "j": {"k": 2, "j": 3, "k": 4}})", R"({"k": {"k": 1}, "j": {"k": 4, "j": 3}})"},
      {R"([{"a": 1}, {"a": 2, "a": null}])", R"([{"a": 1}, {"a": null}])"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(dumps(parse_strict(text)), expected) << text;
}

TEST(ParseStrict, WideObjectsKeepTheirOrderAndRepeats) {
  constexpr int kKeys = 200'000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += "\"k0\": \"last\"}";
  const Json wide = parse_strict(text);
  ASSERT_EQ(wide.size(), static_cast<size_t>(kKeys));
  int i = 0;
  for (const auto& [key, value] : wide.items()) {
    ASSERT_EQ(key, "k" + std::to_string(i));
    if (i == 0) EXPECT_EQ(value, "last");
    else ASSERT_EQ(value, i);
    ++i;
  }
}

TEST(ParseStrict, RefusesAnythingButOneValue) {
  const std::vector<std::string> bad = {
      "",
      " ",
      "{} x",
      "[1] [2]",
      "1 2",
      std::string("1\0", 2),  // the library alone would stop reading at the NUL
      std::string("[\"a\0\"]", 6),
      "\f1",
      "tru",
      "{'a': 1}",
      "[1,]",
      "{\"a\" 1}",
      "01",
      "1.",
      "NaN",
      "-Infinity",
      "// note\n1",
      "\xEF\xBB\xBF{}",  // byte-order mark
      "\"\xff\"",  // invalid UTF-8 inside a text
      "\"\xed\xa0\x80\"",  // encoded surrogate
      "\"a\x01\"",  // raw control character
      "\"\\ud800\"",  // lone surrogate escape
      "\"abc",
      "1e400",  // does not fit a double
  };
  for (const auto& text : bad) {
    try {
      parse_strict(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind("invalid JSON", 0), 0u) << e.what();
    }
  }
}

TEST(ParseStrict, MessageDoesNotEchoTheInput) {
  try {
    parse_strict(R"({"token": "sk-secret-value)");
    FAIL() << "accepted an unterminated text";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
  }
}

TEST(ParseStrict, NestingIsBounded) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(dumps(parse_strict(nested(kMaxDepth))), nested(kMaxDepth));
  EXPECT_THROW(parse_strict(nested(kMaxDepth + 1)), std::invalid_argument);
  // Far too deep, and unterminated: a clear error, not a stack overflow.
  EXPECT_THROW(parse_strict(std::string(1'000'000, '[')), std::invalid_argument);
  EXPECT_THROW(parse_strict(std::string(500'000, '[') + "{\"a\":" + std::string(500'000, '[')),
               std::invalid_argument);
}

}  // namespace
}  // namespace kovtan::json
