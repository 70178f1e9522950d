#include "media_tools/transcribe_video.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/fake_tools.h"

namespace kovtan::tools {
namespace {

using llm_providers::Transcription;
using llm_providers::TranscriptionSegment;
using llm_providers::TranscriptionWord;

Transcription answer() {
  Transcription t;
  t.success = true;
  t.segments = {{1.005, 2.499, "  Hello there. "}, {2.5, 3.0, " \t "}, {3.125, 4.0, "\xE2\x80\x83" "Bye\n"}};
  t.words = {{" Hello", 1.005, 1.5, "spk_0"}, {"there.", 1.5, 2.499, nullptr}, {"Bye", 3.125, 4.0, ""},
             {"again", 4.0, 4.2, 0},          {"x", 4.2, 4.3, 2}};
  return t;
}

TEST(TranscriptionResult, SegmentsTrimmedRoundedAndJoined) {
  ToolResult r = _transcription_result(answer(), false);
  // 1.005 lies just below the half as a double; 3.125 is an exact tie and goes to the even digit.
  EXPECT_EQ(r.dumps(),
            R"({"success": true, "error": null, "operation": "transcribe_video", "transcript": "Hello there.  Bye", )"
            R"("segments": [{"start": 1.0, "end": 2.5, "text": "Hello there."}, {"start": 2.5, "end": 3.0, "text": ""}, )"
            R"({"start": 3.12, "end": 4.0, "text": "Bye"}]})");
}

TEST(TranscriptionResult, WordsOnlyWhenAskedAndSpeakerOnlyWhenSet) {
  ToolResult r = _transcription_result(answer(), true);
  EXPECT_EQ(json::dumps(r.at("words")),
            R"([{"word": "Hello", "start": 1.0, "end": 1.5, "speaker_id": "spk_0"}, )"
            R"({"word": "there.", "start": 1.5, "end": 2.5}, {"word": "Bye", "start": 3.12, "end": 4.0}, )"
            R"({"word": "again", "start": 4.0, "end": 4.2}, {"word": "x", "start": 4.2, "end": 4.3, "speaker_id": 2}])");
  EXPECT_FALSE(_transcription_result(answer(), false).contains("words"));
}

TEST(TranscriptionResult, ProviderFailureCarriesItsText) {
  Transcription t;
  t.success = false;
  t.error = "quota exceeded";
  t.segments = {{0, 1, "ignored"}};
  EXPECT_EQ(_transcription_result(t, true).dumps(),
            R"({"success": false, "error": "quota exceeded", "operation": "transcribe_video"})");
}

// Malformed bytes are no white space, however close they come to one: an overlong space, a surrogate and a
// value past U+10FFFF stay in the text, each byte as U+FFFD, so the record still writes as JSON.
TEST(TranscriptionResult, MalformedBytesAreKeptAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {" \xC0\xA0" "Hi" "\xE0\x80\xA0 ", fffd + fffd + "Hi" + fffd + fffd + fffd},  // overlong spaces
      {"\xED\xA0\x80 Hi ", fffd + fffd + fffd + " Hi"},                             // a surrogate
      {" Hi \xF4\x90\x80\xA0", "Hi " + fffd + fffd + fffd + fffd},                  // past U+10FFFF
      {"\xFF", fffd},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    Transcription t;
    t.success = true;
    t.segments = {{0.0, 1.0, in}};
    t.words = {{in, 0.0, 1.0, nullptr}};
    ToolResult r = _transcription_result(t, true);
    EXPECT_EQ(r.at("transcript"), out);
    EXPECT_EQ(r.at("segments")[0].at("text"), out);
    EXPECT_EQ(r.at("words")[0].at("word"), out);
    EXPECT_NO_THROW(r.dumps());
  }
}

TEST(TranscribeVideo, WithoutAProviderFailsBeforeExtracting) {
  ASSERT_FALSE(llm_providers::transcription_provider_available());
  kovtan::testing::LaunchRecorder launches;
  ToolResult r = transcribe_video("/nowhere/talk.mov");
  EXPECT_EQ(r, ToolResult::failure(llm_providers::NO_PROVIDER_MESSAGE, "transcribe_video"));
  EXPECT_EQ(launches.count(), 0u);
}

}  // namespace
}  // namespace kovtan::tools
