#include "common/utf8_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "common/tool_result.h"

namespace kovtan {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";
constexpr char32_t kBad = 0xFFFD;

// The one decoder on every form it reads: the first and last value of each length, and each kind of
// malformed input, with what it becomes when every malformed byte is one U+FFFD and when every maximal
// subpart is. Either way the pieces cover the text byte for byte.
TEST(Utf8Decode, ValidFormsAndEachKindOfMalformedInput) {
  struct Case {
    const char* what;
    std::string bytes;
    std::u32string each_byte;
    std::u32string each_subpart;
  };
  const Case cases[] = {
      {"empty", "", U"", U""},
      {"one byte", std::string("\0\x7F", 2), {0x00, 0x7F}, {0x00, 0x7F}},
      {"two bytes", "\xC2\x80\xDF\xBF", U"\u0080\u07FF", U"\u0080\u07FF"},
      {"three bytes", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", U"\u0800\uD7FF\uE000\uFFFF",
       U"\u0800\uD7FF\uE000\uFFFF"},
      {"four bytes", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", U"\U00010000\U0010FFFF", U"\U00010000\U0010FFFF"},
      {"overlong two", "\xC0\xAF", {kBad, kBad}, {kBad, kBad}},
      {"overlong three", "\xE0\x80\xAF", {kBad, kBad, kBad}, {kBad, kBad, kBad}},
      {"overlong four", "\xF0\x8F\xBF\xBF", {kBad, kBad, kBad, kBad}, {kBad, kBad, kBad, kBad}},
      {"surrogate", "\xED\xA0\x80", {kBad, kBad, kBad}, {kBad, kBad, kBad}},
      {"past U+10FFFF", "\xF4\x90\x80\x80", {kBad, kBad, kBad, kBad}, {kBad, kBad, kBad, kBad}},
      {"no lead byte", "\xF5\x80\xFF", {kBad, kBad, kBad}, {kBad, kBad, kBad}},
      {"stray continuation", "a\x80" "b", {U'a', kBad, U'b'}, {U'a', kBad, U'b'}},
      {"cut at the end", "\xF0\x9F\x8E", {kBad, kBad, kBad}, {kBad}},
      {"cut before a letter", "\xE2\x82x", {kBad, kBad, U'x'}, {kBad, U'x'}},
      {"mixed", "a\xC3\xA9\xFF\xE0\x80\x80z", {U'a', 0xE9, kBad, kBad, kBad, kBad, U'z'},
       {U'a', 0xE9, kBad, kBad, kBad, kBad, U'z'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool well_formed = c.each_byte.find(kBad) == std::u32string::npos;
    EXPECT_EQ(utf8_text::is_valid(c.bytes), well_formed);
    for (const auto& [malformed, expected] : {std::pair{utf8_text::Malformed::each_byte, c.each_byte},
                                              std::pair{utf8_text::Malformed::each_subpart, c.each_subpart}}) {
      const std::vector<utf8_text::CodePoint> cps = utf8_text::decode(c.bytes, malformed);
      std::u32string values;
      std::size_t next = 0;
      for (const utf8_text::CodePoint& cp : cps) {
        values.push_back(cp.value);
        EXPECT_EQ(cp.offset, next) << "pieces follow each other";
        next = cp.offset + cp.length;
      }
      EXPECT_EQ(values, expected);
      EXPECT_EQ(next, c.bytes.size()) << "pieces cover the text";
    }
  }
}

// Each byte that starts no well-formed sequence is one U+FFFD; everything else is kept byte for byte. A typed
// error or a tool's failure built from such text carries the repaired text, which the event writer takes.
TEST(Utf8Text, BytesThatAreNotUtf8BecomeReplacementCharactersAlsoInErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain \x01\x7f text", "plain \x01\x7f text"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xAC \xF4\x8F\xBF\xBF", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xAC \xF4\x8F\xBF\xBF"},
      {"in\xFF\xFEput", "in" + kFffd + kFffd + "put"},
      {"\x80 lone continuation", kFffd + " lone continuation"},
      {"cut at the end \xF0\x9F\x8E", "cut at the end " + kFffd + kFffd + kFffd},
      {"past U+10FFFF \xF4\x90\x80\x80", "past U+10FFFF " + kFffd + kFffd + kFffd + kFffd},
      {"surrogate \xED\xB0\x80", "surrogate " + kFffd + kFffd + kFffd},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(utf8_text::valid(in), out);
    const RenderError e("Failed rendering clip 'c1': " + in);
    EXPECT_EQ(std::string(e.what()), "Failed rendering clip 'c1': " + out);
    EXPECT_NO_THROW(json::dumps(Json{{"message", e.what()}}));
    EXPECT_EQ(ToolResult::failure("ffmpeg said: " + in).error(), "ffmpeg said: " + out);
  }
}

}  // namespace
}  // namespace kovtan
