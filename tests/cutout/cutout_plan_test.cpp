// The cutout's plain rules: the crop around a seed box, the frame total of the progress fraction, the
// children's argument lists, the probe time, the choice of a person among detections, and the error tail.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cutout/cutout_render.h"
#include "cutout/seed_box.h"
#include "media_tools/frame_pick.h"

namespace kovtan::cutout {
namespace {

TEST(CutoutCrop, AroundTheSeedBox) {
  struct Case {
    SeedBox box;
    std::optional<Crop> crop;
  };
  const std::vector<Case> cases = {
      {{100, 100, 110, 110}, Crop{70, 70, 140, 140}},    // sides raised to 40, half 35 each way
      {{0, 0, 20, 300}, Crop{0, 0, 45, 360}},            // rows clamped at both ends
      {{660, 100, 700, 200}, std::nullopt},              // right of the frame: cx0 645 > cx1 640
      {{647, 100, 687, 140}, Crop{632, 85, 640, 155}},   // exactly 8 columns left: used
      {{648, 100, 688, 140}, std::nullopt},              // 7 columns: whole frames instead
      {{100.5, 100.25, 130.75, 190.5}, Crop{80, 66, 150, 224}},  // fractional edges truncate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::vector<double>(c.box.begin(), c.box.end())));
    EXPECT_EQ(_crop_for(c.box, 640, 360), c.crop);
  }
}

TEST(CutoutFrames, TotalIsTheRoundedFrameCountOfTheRange) {
  struct Case {
    double duration_s, fps;
    long long total;
  };
  for (const Case& c : std::vector<Case>{{2.5, 3, 8}, {1.5, 3, 4}, {0.0, 30, 1}, {1 / 3.0, 30, 10}, {2, 29.97, 60}}) {
    EXPECT_EQ(_total_frames(c.duration_s, c.fps), c.total) << c.duration_s << " s at " << c.fps;
  }
}

TEST(CutoutCommands, DecoderEncoderAndProbe) {
  // A seek by the index: frames count from the seek, so output frame 0 lies 0.1 us after it; a 29.97 source
  // reaches half of its own (shorter) frame. Without a seek (a source read from its start) the whole in
  // point lies before frame 0; a source that needs converting is conformed first.
  DecodePlan plan{12.345678, "", 1001.0 / 30000.0, 45};
  EXPECT_EQ(_decoder_command("/m/a b.mp4", 12.3456789, 640, 360, 29.97, plan),
            (std::vector<std::string>{
                "ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-ss", "12.345678", "-noaccurate_seek", "-i",
                "/m/a b.mp4", "-vf",
                "settb=AVTB,setpts=PTS-(" + frame_pick::seconds_expr(frame_pick::pick_shift_s(
                                                 1001.0 / 60000.0, 12.3456789 - *plan.seek_s)) +
                    ")/TB,fps=29.97:start_time=0:round=up,scale=640:360",
                "-frames:v", "45", "-f", "rawvideo", "-pix_fmt", "rgba", "-"}));
  plan = DecodePlan{std::nullopt, "bwdif=mode=send_frame", 0.0, 3};
  const std::vector<std::string> from_start = _decoder_command("/m/a.ts", 0.5, 320, 180, 30, plan);
  EXPECT_EQ(from_start[5], "-i");
  EXPECT_EQ(from_start[8], "bwdif=mode=send_frame,settb=AVTB,setpts=PTS-(" +
                               frame_pick::seconds_expr(frame_pick::pick_shift_s(1 / 60.0, 0.5)) +
                               ")/TB,fps=30.0:start_time=0:round=up,scale=320:180");
  EXPECT_EQ(from_start[10], "3");
  EXPECT_EQ(_encoder_command(320, 180, 30, "/w/cutout.webm"),
            (std::vector<std::string>{"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "rawvideo",
                                      "-pix_fmt", "rgba", "-s", "320x180", "-framerate", "30.0", "-i", "-", "-c:v",
                                      "libvpx-vp9", "-pix_fmt", "yuva420p", "-b:v", "0", "-crf", "30", "-speed",
                                      "4", "/w/cutout.webm"}));
  EXPECT_EQ(_probe_command(0.1 + 0.2, "/m/a.mp4", 640, 360, "/w/probe.jpg"),
            (std::vector<std::string>{"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-ss", "0.30000000000000004",
                                      "-i", "/m/a.mp4", "-frames:v", "1", "-s", "640x360", "/w/probe.jpg"}));
}

TEST(CutoutProbe, TimeIntoTheRange) {
  struct Case {
    double in_s, out_s, probe_s;
  };
  for (const Case& c : std::vector<Case>{{3, 13, 3.5}, {3, 3.4, 3.2}, {3, 3, 3}, {3, 2, 3}, {0, 1, 0.5}}) {
    EXPECT_DOUBLE_EQ(_probe_time(c.in_s, c.out_s), c.probe_s) << c.in_s << ".." << c.out_s;
  }
}

TEST(CutoutProbe, ChoiceOfPerson) {
  using reacquire::DetectionBox;
  const DetectionBox left{100, 100, 200, 300, 0.6}, right{400, 100, 500, 300, 0.9};
  const DetectionBox right_same_score{400, 100, 500, 300, 0.6}, mirror{300, 100, 400, 300, 0.6};
  struct Case {
    const char* name;
    std::vector<DetectionBox> detections;
    std::optional<SeedPoint> seed;
    std::optional<std::size_t> chosen;
  };
  const std::vector<Case> cases = {
      {"seed on the left one's centre beats a higher score", {right, left}, SeedPoint{150 / 640.0, 0.5}, 1},
      {"seed outside every box: nearest centre", {left, right}, SeedPoint{0.95, 0.05}, 1},
      {"no seed: highest score", {left, right}, std::nullopt, 1},
      {"equal scores: the earlier", {right_same_score, left}, std::nullopt, 0},
      {"equal distances: the earlier", {mirror, left}, SeedPoint{250 / 640.0, 0.5}, 0},
      {"(0, 0) is a seed point, the top-left corner", {right, left}, SeedPoint{0, 0}, 1},
      {"nobody", {}, SeedPoint{0.5, 0.5}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_choose_detection(c.detections, c.seed, 640, 360), c.chosen);
  }
}

TEST(CutoutStderr, TailIsTheLast1500CharactersOfTheDecodedText) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string tail;
  };
  const std::string long_text = std::string(1000, 'a') + std::string(1000, 'b');
  std::string e_acute;
  for (int i = 0; i < 1600; ++i) e_acute += "\xc3\xa9";
  std::string e_acute_tail;
  for (int i = 0; i < 1500; ++i) e_acute_tail += "\xc3\xa9";
  const std::vector<Case> cases = {
      {"nothing written", {}, ""},
      {"short text in chunks", {"Invalid data ", "found"}, "Invalid data found"},
      {"long text", {long_text}, std::string(500, 'a') + std::string(1000, 'b')},
      {"characters, not bytes", {e_acute}, e_acute_tail},
      {"a character split across chunks", {"x\xc3", "\xa9y"}, "x\xc3\xa9y"},
      {"invalid bytes", {"a\xff" "b\xe2\x82", "c"}, "a\xef\xbf\xbd" "b\xef\xbf\xbd" "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;  // as the drain keeps them: the pieces of each read, one after the other
    for (const std::string& s : c.chunks) bytes += s;
    EXPECT_EQ(_stderr_tail(bytes), c.tail);
  }
}

}  // namespace
}  // namespace kovtan::cutout
