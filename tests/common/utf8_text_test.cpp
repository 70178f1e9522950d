#include "common/utf8_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/errors.h"
#include "common/json.h"
#include "common/tool_result.h"

namespace kovtan {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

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
