#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "support/fake_tools.h"
#include "tracking/frame_source.h"
#include "tracking/video_probe.h"

namespace kovtan::trackpro {
namespace {

TEST(VideoProbeTest, RateText) {
  struct Case {
    Json value;
    double want;
  };
  const Case cases[] = {
      {"30000/1001", 30000.0 / 1001.0}, {"25/1", 25.0}, {"0/0", 0.0}, {"25", 0.0},   {"1/2/3", 0.0},
      {"abc/1", 0.0},                   {"", 0.0},      {nullptr, 0.0}, {" 50 / 2 ", 25.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(_rate(c.value), c.want) << c.value.dump();
}

Json answer(Json stream) {
  if (!stream.contains("width")) stream["width"] = 640;
  if (!stream.contains("height")) stream["height"] = 360;
  return Json{{"streams", Json::array({stream})}};
}

TEST(VideoProbeTest, RatesCountsAndRotation) {
  struct Case {
    std::string name;
    Json stream;
    double fps;
    long long total;
    bool vfr;
    int width, height;
  };
  const Case cases[] = {
      {"2% apart is constant", {{"r_frame_rate", "50/1"}, {"avg_frame_rate", "49/1"}, {"nb_frames", "10"}}, 50.0, 10,
       false, 640, 360},
      {"variable", {{"r_frame_rate", "50/1"}, {"avg_frame_rate", "489/10"}, {"duration", "1.0"}}, 48.9, 49, true,
       640, 360},
      {"r 0/0", {{"r_frame_rate", "0/0"}, {"avg_frame_rate", "25/1"}, {"duration", "2"}}, 25.0, 50, false, 640, 360},
      {"no rates", {{"r_frame_rate", "x"}}, 30.0, 0, false, 640, 360},
      {"variable count from duration",
       {{"r_frame_rate", "30/1"}, {"avg_frame_rate", "25/1"}, {"duration", "2.5"}, {"nb_frames", "999"}}, 25.0, 62,
       true, 640, 360},
      {"nb_frames wins", {{"r_frame_rate", "25/1"}, {"nb_frames", "300"}, {"duration", "99"}}, 25.0, 300, false, 640,
       360},
      {"duration fallback", {{"r_frame_rate", "25/1"}, {"duration", "10.0"}}, 25.0, 250, false, 640, 360},
      {"neither", {{"r_frame_rate", "25/1"}}, 25.0, 0, false, 640, 360},
      {"nb_frames 0", {{"r_frame_rate", "25/1"}, {"nb_frames", "0"}, {"duration", "4"}}, 25.0, 0, false, 640, 360},
      {"side data -90", {{"r_frame_rate", "25/1"}, {"side_data_list", {{{"rotation", -90}}}}}, 25.0, 0, false, 360,
       640},
      {"side data 180", {{"r_frame_rate", "25/1"}, {"side_data_list", {{{"rotation", 180}}}}}, 25.0, 0, false, 640,
       360},
      {"tag 270", {{"r_frame_rate", "25/1"}, {"side_data_list", {{{"rotation", 0}}}}, {"tags", {{"rotate", "270"}}}},
       25.0, 0, false, 360, 640},
      {"tag 90.5", {{"r_frame_rate", "25/1"}, {"tags", {{"rotate", "90.5"}}}}, 25.0, 0, false, 640, 360},
      {"later side data wins, then the tag",
       {{"r_frame_rate", "25/1"},
        {"side_data_list", {{{"rotation", 90}}, {{"rotation", 0}}}},
        {"tags", {{"rotate", "90"}}}},
       25.0, 0, false, 360, 640},
      // Stored pixels that are not square: the size is the one shown, widened before any turn.
      {"pixels 4:3 wide", {{"r_frame_rate", "25/1"}, {"width", 480}, {"sample_aspect_ratio", "4:3"}}, 25.0, 0, false,
       640, 360},
      {"pixels 3:4 wide", {{"r_frame_rate", "25/1"}, {"width", 640}, {"sample_aspect_ratio", "3:4"}}, 25.0, 0, false,
       480, 360},
      {"pixels 4:3 wide, turned 90",
       {{"r_frame_rate", "25/1"}, {"width", 480}, {"sample_aspect_ratio", "4:3"}, {"side_data_list", {{{"rotation", 90}}}}},
       25.0, 0, false, 360, 640},
      {"pixels 10:11 round to the nearest", {{"r_frame_rate", "25/1"}, {"width", 720}, {"sample_aspect_ratio", "10:11"}},
       25.0, 0, false, 655, 360},
      {"unknown pixel shape 0:1", {{"r_frame_rate", "25/1"}, {"sample_aspect_ratio", "0:1"}}, 25.0, 0, false, 640, 360},
      {"pixel shape that is no ratio", {{"r_frame_rate", "25/1"}, {"sample_aspect_ratio", "wide"}}, 25.0, 0, false,
       640, 360},
  };
  for (const auto& c : cases) {
    const VideoProbe p = _probe_from_json(answer(c.stream));
    EXPECT_DOUBLE_EQ(p.fps, c.fps) << c.name;
    EXPECT_EQ(p.total_frames, c.total) << c.name;
    EXPECT_EQ(p.vfr, c.vfr) << c.name;
    EXPECT_EQ(p.width, c.width) << c.name;
    EXPECT_EQ(p.height, c.height) << c.name;
  }
  EXPECT_THROW(_probe_from_json(Json::object()), TrackError);
  EXPECT_THROW(_probe_from_json(Json{{"streams", Json::array({{{"height", 4}}})}}), std::exception);
  try {
    _probe_from_json(Json{{"streams", Json::array()}});
  } catch (const TrackError& e) {
    EXPECT_STREQ(e.what(), "This file has no video");
  }
}

VideoProbe probed(int w, int h, double fps = 25.0, bool vfr = false) {
  VideoProbe p;
  p.fps = fps;
  p.total_frames = 500;
  p.width = w;
  p.height = h;
  p.vfr = vfr;
  return p;
}

TEST(FrameSourceTest, TrackingSize) {
  struct Case {
    int track_width, w, h, want_w, want_h;
  };
  const Case cases[] = {
      {960, 1920, 1080, 960, 540}, {960, 1080, 1920, 960, 1706}, {960, 640, 480, 640, 480},
      {960, 853, 480, 852, 478},   {640, 3840, 2160, 640, 360},
  };
  for (const auto& c : cases) {
    TrackConfig cfg;
    cfg.track_width = c.track_width;
    const FrameSource src("clip.mp4", cfg, probed(c.w, c.h));
    EXPECT_EQ(src.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(src.height, c.want_h) << c.w << "x" << c.h;
  }
}

TEST(FrameSourceTest, DecoderArguments) {
  const FrameSource ntsc("/v/clip.mp4", TrackConfig{}, probed(1920, 1080, 30000.0 / 1001.0));
  EXPECT_EQ(ntsc._decoder_args(1),
            (std::vector<std::string>{"ffmpeg", "-nostdin", "-loglevel", "error", "-ss", "3.186517", "-i",
                                      "/v/clip.mp4", "-frames:v", "96", "-vf", "scale=960:540", "-f", "rawvideo",
                                      "-pix_fmt", "bgr24", "-"}));
  const FrameSource pal("/v/clip.mp4", TrackConfig{}, probed(1920, 1080, 25.0));
  EXPECT_EQ(pal._decoder_args(1)[5], "3.820000");
  EXPECT_EQ(pal._decoder_args(0)[4], "-i");  // chunk 0 has no seek
  const FrameSource variable("/v/clip.mp4", TrackConfig{}, probed(1920, 1080, 25.0, true));
  EXPECT_EQ(variable._decoder_args(0)[9], "fps=25.000000:start_time=0:round=up,scale=960:540");
  EXPECT_EQ(variable._decoder_args(1),
            (std::vector<std::string>{"ffmpeg", "-nostdin", "-loglevel", "error", "-ss", "3.840000", "-noaccurate_seek",
                                      "-i", "/v/clip.mp4", "-frames:v", "96", "-vf",
                                      "fps=25.000000:start_time=0:round=up,scale=960:540", "-f", "rawvideo",
                                      "-pix_fmt", "bgr24", "-"}));
}

TEST(FrameSourceTest, RegularTimelines) {
  // Packets of a 30000/1001 stream in a 1/30000 time base, in decoding order (B-frames shown later).
  auto probe = [](std::vector<Json> packets, std::string start = "0.000000", std::string tb = "1/30000") {
    Json p = {{"packets", Json::array()}, {"streams", {{{"time_base", tb}}}}, {"format", {{"start_time", start}}}};
    for (Json& packet : packets) p["packets"].push_back(std::move(packet));
    return p;
  };
  auto pkt = [](Json pts, std::string flags = "__") { return Json{{"pts", std::move(pts)}, {"flags", flags}}; };
  const double ntsc = 30000.0 / 1001.0;
  struct Case {
    const char* what;
    Json probe;
    double fps;
    bool regular;
  };
  const Case cases[] = {
      {"even grid, B-frames", probe({pkt(0, "K_"), pkt(3003), pkt(1001), pkt(2002), pkt(4004)}), ntsc, true},
      {"a discarded packet is never shown", probe({pkt(-1001, "_D"), pkt(0, "K_"), pkt(1001)}), ntsc, true},
      {"under a quarter frame off", probe({pkt(0), pkt(1001 + 240), pkt(2002)}), ntsc, true},
      {"a quarter frame off", probe({pkt(0), pkt(1001 + 251), pkt(2002)}), ntsc, false},
      {"a frame missing", probe({pkt(0), pkt(1001), pkt(3003)}), ntsc, false},
      {"video after the file's start", probe({pkt(3000), pkt(4001)}, "0.000000"), ntsc, false},
      {"both from a later start", probe({pkt(3000), pkt(4001)}, "0.100000"), ntsc, true},
      {"a packet without a time", probe({pkt(0), pkt(nullptr)}), ntsc, false},
      {"no start time", probe({pkt(0), pkt(1001)}, "N/A"), ntsc, false},
      {"no time base", probe({pkt(0), pkt(1001)}, "0.000000", "0/0"), ntsc, false},
      {"no packets", probe({}), ntsc, false},
      {"another rate", probe({pkt(0), pkt(1001), pkt(2002)}), 25.0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(_regular_timeline(c.probe, c.fps), c.regular) << c.what;
  EXPECT_FALSE(_regular_timeline(Json::object(), 25.0));
  EXPECT_FALSE(_regular_timeline(Json("junk"), 25.0));
}

TEST(FrameSourceTest, OutsideIndicesStartNoDecoder) {
  ::kovtan::testing::LaunchRecorder recorder;
  FrameSource src("/nonexistent.mp4", TrackConfig{}, probed(640, 360));
  EXPECT_TRUE(src.color(-1).empty());
  EXPECT_TRUE(src.color(500).empty());
  EXPECT_TRUE(src.gray(501).empty());
  EXPECT_EQ(recorder.count(), 0u);
}

}  // namespace
}  // namespace kovtan::trackpro
