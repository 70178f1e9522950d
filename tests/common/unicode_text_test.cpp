// Encoding code points as UTF-8 at every boundary of the encoding, and what is no scalar value.
#include "common/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kovtan::unicode_text {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(EncodeUtf8, BoundariesOfEachLengthAndWhatIsNoScalarValue) {
  struct Case {
    char32_t c;
    std::string utf8;
  };
  const Case cases[] = {
      {0x0000, std::string(1, '\0')},
      {0x007F, "\x7F"},
      {0x0080, "\xC2\x80"},
      {0x07FF, "\xDF\xBF"},
      {0x0800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xD800, kFffd},  // surrogates have no UTF-8 form
      {0xDFFF, kFffd},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, kFffd},  // past the last code point
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<unsigned long>(c.c));
    EXPECT_EQ(encode_utf8(c.c), c.utf8);
    EXPECT_EQ(encode_utf8(std::u32string{U'<', c.c, U'>'}), "<" + c.utf8 + ">") << "the same inside a text";
    // What is encoded reads back as itself (or as the U+FFFD written in its place).
    const std::u32string back = decode_utf8_lossy(c.utf8);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(encode_utf8(back[0]), c.utf8);
  }
}

// White space as Unicode counts it goes from both ends; what is no white space stays, malformed bytes
// included, however close they come to a space (an overlong space, a surrogate, a value past U+10FFFF).
TEST(StripSpaces, AsciiAndUnicodeSpaces) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\r\v\fa\x1f", "a"},
      {"\xC2\xA0" "a" "\xE3\x80\x80", "a"},              // no-break space, ideographic space
      {"\xE2\x80\xA8" "a" "\xE2\x80\xA9", "a"},          // line and paragraph separators
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},          // zero-width space is not white space
      {"caf\xC3\xA9 ", "caf\xC3\xA9"},
      {"", ""},
      {" \t ", ""},
      {" \xFF ", "\xFF"},
      {" \xC0\xA0" "a" "\xE0\x80\xA0 ", "\xC0\xA0" "a" "\xE0\x80\xA0"},  // overlong spaces
      {" \xED\xA0\x80 ", "\xED\xA0\x80"},                          // a surrogate
      {" \xF4\x90\x80\xA0 ", "\xF4\x90\x80\xA0"},                // past U+10FFFF
      {" \xE2\x80", "\xE2\x80"},                                   // a space cut short
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_spaces(in), out) << in;
}

}  // namespace
}  // namespace kovtan::unicode_text
