#include "media_tools/video_info.h"

#include <gtest/gtest.h>

namespace kovtan::tools {
namespace {

// ffprobe's answer for a file with an H.264 stream and an AAC stream, in the shape the probe reads.
const char* kTwoStreams = R"({
  "streams": [
    {"index": 0, "codec_name": "h264", "codec_type": "video", "width": 640, "height": 360,
     "r_frame_rate": "30/1"},
    {"index": 1, "codec_name": "aac", "codec_type": "audio", "r_frame_rate": "0/0"}
  ],
  "format": {"duration": "2.000000", "size": "5242880"}
})";

TEST(ParseProbeOutput, BuildsTheRecordInOrder) {
  VideoInfo info = parse_probe_output(kTwoStreams);
  EXPECT_EQ(json::dumps(info.to_json()),
            R"({"duration": 2.0, "size_mb": 5.0, "width": 640, "height": 360, "fps": 30.0, )"
            R"("video_codec": "h264", "audio_codec": "aac", "has_audio": true})");
  VideoInfo back = VideoInfo::from_json(info.to_json());
  EXPECT_EQ(back.to_json(), info.to_json());
}

TEST(ParseProbeOutput, MissingPartsGiveDefaults) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"empty object", "{}",
       R"({"duration": 0.0, "size_mb": 0.0, "width": null, "height": null, "fps": 0.0, "video_codec": null, )"
       R"("audio_codec": null, "has_audio": false})"},
      {"audio only", R"({"streams": [{"codec_type": "audio", "codec_name": "pcm_s16le"}], "format": {"size": "1"}})",
       R"({"duration": 0.0, "size_mb": 0.0, "width": null, "height": null, "fps": 0.0, "video_codec": null, )"
       R"("audio_codec": "pcm_s16le", "has_audio": true})"},
      {"video without rate or size keys", R"({"streams": [{"codec_type": "video"}], "format": {"duration": 1}})",
       R"({"duration": 1.0, "size_mb": 0.0, "width": null, "height": null, "fps": 0.0, "video_codec": null, )"
       R"("audio_codec": null, "has_audio": false})"},
      {"cover picture counts as the video stream",
       R"({"streams": [{"codec_type": "audio", "codec_name": "mp3"},
                       {"codec_type": "video", "codec_name": "mjpeg", "width": 300, "height": 300,
                        "r_frame_rate": "90000/1", "disposition": {"attached_pic": 1}}]})",
       R"({"duration": 0.0, "size_mb": 0.0, "width": 300, "height": 300, "fps": 90000.0, )"
       R"("video_codec": "mjpeg", "audio_codec": "mp3", "has_audio": true})"},
      {"entries after both first matches are not read",
       R"({"streams": [{"codec_type": "video"}, {"codec_type": "audio"}, {"no_type": 1}, 7]})",
       R"({"duration": 0.0, "size_mb": 0.0, "width": null, "height": null, "fps": 0.0, "video_codec": null, )"
       R"("audio_codec": null, "has_audio": true})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::dumps(parse_probe_output(c.text).to_json()), c.expected) << c.name;
  }
}

TEST(ParseProbeOutput, SizeInMebibytesRoundedHalfEvenOnTheExactValue) {
  struct Case {
    const char* size;
    double mb;
  };
  // 2804940 bytes is 2.67499923... MiB; 131072 bytes is 0.125 MiB exactly, a tie that goes to the even digit.
  for (const Case& c : {Case{"5242880", 5.0}, Case{"2804940", 2.67}, Case{"131072", 0.12}, Case{"0", 0.0}}) {
    std::string text = std::string(R"({"format": {"size": ")") + c.size + R"("}})";
    EXPECT_EQ(parse_probe_output(text).size_mb, c.mb) << c.size;
  }
}

TEST(FpsFromRate, TwoDecimalIntegersOrZero) {
  struct Case {
    Json rate;
    double fps;
  };
  const Case cases[] = {
      {"30000/1001", 29.97}, {"30/1", 30.0}, {"25/2", 12.5}, {"24000/1001", 23.98}, {"0/0", 0.0},
      {"1/0", 0.0},          {"30", 0.0},    {"", 0.0},      {"a/b", 0.0},          {"30/1/1", 0.0},
      {"30.0/1", 0.0},       {"/1", 0.0},    {"30/", 0.0},   {" 30/1", 0.0},        {30, 0.0},
      {nullptr, 0.0},
  };
  for (const Case& c : cases) EXPECT_EQ(fps_from_rate(c.rate), c.fps) << c.rate.dump();
}

TEST(ParseProbeOutput, UnreadableAnswersFail) {
  const char* cases[] = {
      "",
      "not json",
      "[]",
      R"({"format": []})",
      R"({"streams": {}})",
      R"({"streams": [5]})",
      R"({"streams": [{"codec_name": "h264"}]})",                      // read before any match
      R"({"streams": [{"codec_type": "video"}, {"codec_name": "x"}]})",  // the audio search reads it
      R"({"format": {"duration": "N/A"}})",
      R"({"format": {"duration": null}})",
      R"({"format": {"size": "12.5"}})",
      R"({"format": {"size": "big"}})",
      R"({"streams": [{"codec_type": "video", "width": "640"}]})",
  };
  for (const char* text : cases) EXPECT_THROW(parse_probe_output(text), std::invalid_argument) << text;
}

}  // namespace
}  // namespace kovtan::tools
