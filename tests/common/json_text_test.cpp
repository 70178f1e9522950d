// A value as messages print it, in both forms, for every kind a document can hold.
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kovtan::json_text {
namespace {

TEST(JsonText, QuotedAndPlainFormsOfEveryKind) {
  struct Case {
    Json value;
    std::string quoted;
    std::string plain;
  };
  const Case cases[] = {
      {nullptr, "None", "None"},
      {true, "True", "True"},
      {false, "False", "False"},
      {"a b", "'a b'", "a b"},
      {"it's", "\"it's\"", "it's"},
      {"", "''", ""},
      {"\xFF", "'\\udcff'", "\xFF"},
      {4, "4", "4"},
      {-7, "-7", "-7"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615", "18446744073709551615"},
      {4.0, "4.0", "4.0"},
      {29.97, "29.97", "29.97"},
      {1e-05, "1e-05", "1e-05"},
      {1e16, "1e+16", "1e+16"},
      {-0.0, "-0.0", "-0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Infinity", "-Infinity"},
      {Json::array(), "[]", "[]"},
      {Json::parse(R"([1, "a", null, 2.0])"), "[1, 'a', None, 2.0]", "[1, 'a', None, 2.0]"},
      // Members in the document's own order, keys quoted, nested values in the quoted form.
      {Json::parse(R"({"z": null, "a": [true, "it's"]})"), R"({'z': None, 'a': [True, "it's"]})",
       R"({'z': None, 'a': [True, "it's"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quoted_value_text(c.value), c.quoted);
    EXPECT_EQ(value_text(c.value), c.plain);
  }
}

}  // namespace
}  // namespace kovtan::json_text
