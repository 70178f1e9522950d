#include "speech/decode_check.h"

#include <gtest/gtest.h>

#include <vector>

namespace kovtan::speech {
namespace {

DecodedAudio decoded(double seconds, int status, std::string tail = "") {
  DecodedAudio d;
  d.samples.assign(static_cast<size_t>(seconds * SAMPLE_RATE), 0);
  d.returncode = status;
  d.stderr_tail = std::move(tail);
  return d;
}

TEST(DecodeFailure, StatusAndShortfallAgainstTheProbe) {
  const AudioProbe unreadable{false, false, std::nullopt};
  const AudioProbe no_audio{true, false, std::nullopt};
  const AudioProbe three_s{true, true, 3.0};
  const AudioProbe unknown_length{true, true, std::nullopt};
  struct Case {
    const char* name;
    DecodedAudio decoded;
    AudioProbe probe;
    std::optional<double> limit;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"whole file", decoded(3.0, 0), three_s, 7201.0, std::nullopt},
      {"a second short is tolerated", decoded(2.0, 0), three_s, 7201.0, std::nullopt},
      {"more than a second short", decoded(1.9, 0, "/home/u/talk.m4a: Error reading frame"), three_s, 7201.0,
       "audio decode failed: only 1.9 s of 3.0 s of sound could be read"},
      {"short and silent ffmpeg", decoded(1.5, 0), three_s, std::nullopt,
       "audio decode failed: only 1.5 s of 3.0 s of sound could be read"},
      {"the decode's own limit caps what is expected", decoded(2.0, 0), three_s, 2.0, std::nullopt},
      {"non-zero status", decoded(3.0, 1, "Error while decoding stream #0:0"), three_s, 7201.0,
       "audio decode failed: Couldn't read this file's sound"},
      {"non-zero status without a message", decoded(0.0, -9), unreadable, 7201.0,
       "audio decode failed: Couldn't read this file"},
      {"unreadable file", decoded(0.0, 1, "/home/u/talk.mp4: Invalid data found when processing input"), unreadable,
       7201.0, "audio decode failed: Couldn't read this file"},
      {"no audio stream is no failure", decoded(0.0, 1, "Output file #0 does not contain any stream"), no_audio,
       7201.0, std::nullopt},
      {"no stated length: the status decides", decoded(0.2, 0), unknown_length, 7201.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_failure(c.decoded, c.probe, c.limit), c.expected);
  }
}

}  // namespace
}  // namespace kovtan::speech
