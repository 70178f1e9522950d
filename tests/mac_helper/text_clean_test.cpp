#include <gtest/gtest.h>

#include "mac_helper/text_clean.h"

namespace kovtan::mac_helper {
namespace {

TEST(TextClean, BreaksTrimAndCutsByPerceivedCharacters) {
  struct Case {
    std::optional<std::string> in;
    std::size_t n;
    std::string out;
  };
  const Case cases[] = {
      {std::nullopt, 80, ""},
      {"", 80, ""},
      {"a\r\nb\tc", 80, "a  b c"},
      {" \t\xC2\xA0 x \xE2\x80\x83", 80, "x"},  // no-break and em spaces are space separators
      {"\r\n\t ", 80, ""},
      {"abcdef", 3, "abc"},
      {"👍👍👍", 2, "👍👍"},
      {"e\xCC\x81" "e\xCC\x81" "e", 2, "e\xCC\x81" "e\xCC\x81"},
      {"👨‍👩‍👧x", 1, "👨‍👩‍👧"},
      {"ab", 0, ""},
      {"a\xFF" "b", 80, "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in, c.n), c.out) << c.in.value_or("(none)");
  EXPECT_EQ(graphemes("a👍e\xCC\x81").size(), 3u);
  EXPECT_EQ(graphemes("👍")[0].size(), 2u);
  EXPECT_TRUE(graphemes("").empty());
}

}  // namespace
}  // namespace kovtan::mac_helper
