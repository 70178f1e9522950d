#include "common/pycompat.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovtan::pycompat {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- truth and conversions ---------------------------------------------------------------------------

TEST(ReadsAsFalse, EmptyAndZeroValues) {
  const std::vector<Json> falsy = {nullptr,  false, 0, Json(0u), 0.0, -0.0, "", Json::array(),
                                   Json::object()};
  const std::vector<Json> truthy = {true,    1,        -1,  0.5, kNan, " ", "0", "false", Json::array({0}),
                                    Json{{"a", nullptr}}};
  for (const auto& v : falsy) EXPECT_TRUE(reads_as_false(v)) << v.type_name();
  for (const auto& v : truthy) EXPECT_FALSE(reads_as_false(v)) << v.type_name();
  // "value or fallback" follows the same rule and hands back the value with its kind (2 stays 2, not 2.0).
  const Json fallback = 1280;
  for (const auto& v : falsy) EXPECT_EQ(py_or(v, fallback).dump(), "1280") << v.type_name();
  for (const auto& v : truthy) {
    const Json got = py_or(v, fallback);
    EXPECT_EQ(got.type(), v.type());
    EXPECT_EQ(got.dump(), v.dump());
  }
  EXPECT_EQ(py_or(2, 1.5).dump(), "2");
  EXPECT_EQ(py_or(0, 1.5).dump(), "1.5");
}

TEST(ToInt, JsonValues) {
  struct Case {
    Json value;
    std::optional<long long> expected;
  };
  const std::vector<Case> cases = {
      {7, 7},
      {-7, -7},
      {Json(LLONG_MIN), LLONG_MIN},
      {Json(static_cast<unsigned long long>(LLONG_MAX)), LLONG_MAX},
      {Json(static_cast<unsigned long long>(LLONG_MAX) + 1), std::nullopt},
      {2.9, 2},
      {-2.9, -2},
      {-0.5, 0},
      {1e18, 1000000000000000000LL},
      {-9.223372036854775808e18, LLONG_MIN},
      {9.223372036854775808e18, std::nullopt},
      {kNan, std::nullopt},
      {kInf, std::nullopt},
      {-kInf, std::nullopt},
      {true, 1},
      {false, 0},
      {nullptr, std::nullopt},
      {Json::array({1}), std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(to_int(c.value), c.expected) << c.value.dump();
}

TEST(ToInt, Texts) {
  struct Case {
    std::string text;
    std::optional<long long> expected;
  };
  const std::vector<Case> cases = {
      {"12", 12},
      {" -3 ", -3},
      {"+5", 5},
      {" 12\n", 12},
      {"\v5\f", 5},
      {"00012", 12},
      {"-0", 0},
      {"0_0", 0},
      {"1_000_000", 1000000},
      {"9223372036854775807", LLONG_MAX},
      {"-9223372036854775808", LLONG_MIN},
      {"9223372036854775808", std::nullopt},  // beyond 64 bits
      {"\u0661\u0662", 12},                    // Arabic-Indic digits
      {"\uff11\uff12", 12},                    // full-width digits
      {"\u00a05", 5},                          // no-break space
      {"\u0085" "5", 5},                       // next line
      {"\u30005\u2029", 5},
      {"\u200b5", std::nullopt},  // zero-width space is not whitespace
      {"\x1c" "5", std::nullopt},  // nor are the ASCII separators
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"- 3", std::nullopt},
      {"1 2", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
      {"1\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(to_int(Json(c.text)), c.expected) << py_repr(c.text);
}

TEST(ToFloat, ValuesAndTexts) {
  struct Case {
    Json value;
    std::optional<std::string> expected;  // as py_float_str writes the result
  };
  const std::vector<Case> cases = {
      {3, "3.0"},
      {Json(ULLONG_MAX), "1.8446744073709552e+19"},
      {-0.0, "-0.0"},
      {kNan, "nan"},
      {true, "1.0"},
      {false, "0.0"},
      {"1e3", "1000.0"},
      {" -2.5 ", "-2.5"},
      {"1E+05", "100000.0"},
      {"5.", "5.0"},
      {".5", "0.5"},
      {"1.e5", "100000.0"},
      {"-0", "-0.0"},
      {"1_0.2_5e1_0", "102500000000.0"},
      {"\u0663.\u0665", "3.5"},
      {"\u3000\u0661\u0662.\u0665 ", "12.5"},
      {"inf", "inf"},
      {"-Infinity", "-inf"},
      {"iNF", "inf"},
      {"+nan", "nan"},
      {"-nan", "nan"},
      {"1e999", "inf"},
      {"-1e-999", "-0.0"},
      {"1e400000000000000", "inf"},
      {"0.0000000000000000000000000000001e-400", "0.0"},
      {"4e-320", "4e-320"},
      {"9223372036854775808", "9.223372036854776e+18"},
      {"", std::nullopt},
      {".", std::nullopt},
      {".e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e_5", std::nullopt},
      {"infinit", std::nullopt},
      {"in f", std::nullopt},
      {"0x10", std::nullopt},
      {"1,5", std::nullopt},
      {"\x1c" "5", std::nullopt},
      {nullptr, std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = to_float(c.value);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.value.dump();
    if (got) {
      EXPECT_EQ(py_float_str(*got), *c.expected) << c.value.dump();
    }
  }
}

// ---- rounding ----------------------------------------------------------------------------------------

TEST(PyRound, HalfEvenOnTheExactBinaryValue) {
  struct Case {
    double x;
    int ndigits;
    std::string expected;  // Python's repr of round(x, ndigits)
  };
  const std::vector<Case> cases = {
      {2.675, 2, "2.67"},  // 2.675 is stored as 2.67499999...
      {1.005, 2, "1.0"},
      {0.285, 2, "0.28"},
      {0.5, 0, "0.0"},
      {1.5, 0, "2.0"},
      {2.5, 0, "2.0"},
      {-0.5, 0, "-0.0"},
      {0.125, 2, "0.12"},  // exact ties go to even
      {0.375, 2, "0.38"},
      {123.456, 1, "123.5"},
      {-0.001, 2, "-0.0"},
      {2.5e-07, 7, "2e-07"},
      {1250, -2, "1200.0"},
      {1350, -2, "1400.0"},
      {1250.0001, -2, "1300.0"},  // a fraction breaks the tie upward
      {-1250, -2, "-1200.0"},
      {-123.456, -1, "-120.0"},
      {99, -2, "100.0"},
      {50, -2, "0.0"},
      {51, -2, "100.0"},
      {-40, -2, "-0.0"},
      {1e22, -21, "1e+22"},
      {1.7976931348623157e308, -300, "1.79769313e+308"},
      {1.5e300, 2, "1.5e+300"},
      {5e-324, 323, "0.0"},
      {0.1, 400, "0.1"},
      {123.456, -400, "0.0"},
      {-123.456, -400, "-0.0"},
      {0.0, 2, "0.0"},
      {-0.0, -2, "-0.0"},
      {kInf, 2, "inf"},
      {-kInf, -2, "-inf"},
      {kNan, 1, "nan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_float_str(py_round(c.x, c.ndigits)), c.expected) << c.x << " at " << c.ndigits;
  }
  EXPECT_THROW(py_round(1.7976931348623157e308, -308), std::overflow_error);
}

TEST(PyRoundInt, HalfEvenToWholeNumber) {
  struct Case {
    double x;
    long long expected;
  };
  const std::vector<Case> cases = {
      {0.5, 0},  {1.5, 2},   {2.5, 2},   {-2.5, -2}, {-0.5, 0}, {2.5000000000000004, 3}, {-3.7, -4},
      {1e18, 1000000000000000000LL}, {-9.223372036854775808e18, LLONG_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(py_round_int(c.x), c.expected) << c.x;
  EXPECT_THROW(py_round_int(kNan), std::invalid_argument);
  EXPECT_THROW(py_round_int(kInf), std::overflow_error);
  EXPECT_THROW(py_round_int(9.223372036854775808e18), std::overflow_error);
}

// ---- text --------------------------------------------------------------------------------------------

TEST(PyRepr, QuotesAndEscapesLikePython) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a b", "'a b'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"", "''"},
      {"a\\b", "'a\\\\b'"},
      {"\n\r\t", "'\\n\\r\\t'"},
      {std::string("\0\x01\x7f", 3), "'\\x00\\x01\\x7f'"},
      {"caf\u00e9", "'caf\u00e9'"},
      {"\U0001F600 \u65e5\u672c", "'\U0001F600 \u65e5\u672c'"},
      {"\u0085", "'\\x85'"},                // C1 control
      {"\u00a0", "'\\xa0'"},                // no-break space (Zs)
      {"\u00ad", "'\\xad'"},                // soft hyphen (Cf)
      {"\u200b", "'\\u200b'"},              // zero-width space (Cf)
      {"\u2028", "'\\u2028'"},              // line separator
      {"\u3000", "'\\u3000'"},              // ideographic space
      {"\ue000", "'\\ue000'"},              // private use
      {"\u0378", "'\\u0378'"},              // unassigned
      {"\U000E0001", "'\\U000e0001'"},      // language tag (Cf)
      {"\U0010FFFF", "'\\U0010ffff'"},      // noncharacter
      {"a\xff", "'a\\udcff'"},              // an invalid byte
      {"\xe2\x82", "'\\udce2\\udc82'"},     // a truncated sequence, byte by byte
  };
  for (const auto& c : cases) EXPECT_EQ(py_repr(c.text), c.expected);
}

TEST(CodePoints, CountAndCut) {
  struct Case {
    std::string text;
    std::size_t count;
    std::size_t n;
    std::string cut;
  };
  const std::vector<Case> cases = {
      {"h\u00e9llo", 5, 2, "h\u00e9"},
      {"\U0001F600a", 2, 1, "\U0001F600"},
      {"e\u0301x", 3, 1, "e"},  // a combining mark is a code point of its own
      {"abc", 3, 10, "abc"},
      {"abc", 3, 0, ""},
      {"", 0, 3, ""},
      {"a\xff" "b", 3, 2, "a\xff"},
      {"\xe2\x82" "a", 3, 1, "\xe2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_point_count(c.text), c.count) << py_repr(c.text);
    EXPECT_EQ(cut_code_points(c.text, c.n), c.cut) << py_repr(c.text);
  }
}

// The tail a failure message keeps of a child's error output: whole characters, never a byte of one cut.
TEST(CodePoints, LastCodePoints) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string last;
  };
  const std::vector<Case> cases = {
      {"h\u00e9llo", 4, "\u00e9llo"},
      {"ab\U0001F600", 1, "\U0001F600"},
      {"\u20ac\u20ac\u20ac", 2, "\u20ac\u20ac"},
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"abc", 0, ""},
      {"", 3, ""},
      {"a\xff" "b", 2, "\xff" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(last_code_points(c.text, c.n), c.last) << py_repr(c.text) << " " << c.n;
}

TEST(CaseMapping, FullUnicodeMappings) {
  struct Case {
    std::string text;
    std::string lower;
    std::string upper;
  };
  const std::vector<Case> cases = {
      {"MiXeD \u03a9", "mixed \u03c9", "MIXED \u03a9"},
      {"\u00df", "\u00df", "SS"},
      {"\u0130", "i\u0307", "\u0130"},
      {"I", "i", "I"},  // no Turkish dotless i: case mapping ignores the locale
      {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c2", "\u03a3\u0391\u03a3"},  // final sigma
      {"\ufb01", "\ufb01", "FI"},
      {"\u01c5", "\u01c6", "\u01c4"},
      {"\u0390", "\u0390", "\u0399\u0308\u0301"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower(c.text), c.lower) << py_repr(c.text);
    EXPECT_EQ(upper(c.text), c.upper) << py_repr(c.text);
  }
}

// ---- number text -------------------------------------------------------------------------------------

TEST(FormatG, LikePercentG) {
  struct Case {
    double x;
    int precision;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {0.1, 6, "0.1"},
      {1e-05, 6, "1e-05"},
      {0.0001, 6, "0.0001"},
      {1e6, 6, "1e+06"},
      {123456.0, 6, "123456"},
      {1234567.0, 6, "1.23457e+06"},
      {12345.678, 6, "12345.7"},
      {9.9999996, 6, "10"},
      {-0.0, 6, "-0"},
      {2.5, 1, "2"},
      {2.5, 0, "2"},
      {1.5, 0, "2"},
      {3.14159, 3, "3.14"},
      {0.00001234, 2, "1.2e-05"},
      {0.1, 17, "0.10000000000000001"},
      {1e100, 3, "1e+100"},
      {kInf, 6, "inf"},
      {-kInf, 6, "-inf"},
      {kNan, 6, "nan"},
      {-kNan, 6, "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_g(c.x, c.precision), c.expected) << c.x << " %." << c.precision;
  EXPECT_EQ(format_g(0.5), "0.5");
  EXPECT_THROW(format_g(1.0, -1), std::invalid_argument);
}

TEST(PyFloatStr, ShortestRoundTripInPythonLayout) {
  struct Case {
    double x;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {100.0, "100.0"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {1.5e16, "1.5e+16"},
      {1e-05, "1e-05"},
      {1.5e-05, "1.5e-05"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5e300, "1.5e+300"},
      {2.5e-07, "2.5e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {-1.0, "-1.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {kNan, "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_float_str(c.x), c.expected);
}

}  // namespace
}  // namespace kovtan::pycompat
