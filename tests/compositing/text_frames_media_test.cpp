// Text, glow and masks as a viewer meets them: real layers drawn by this build, composited over a grey
// 640x360 base by both compositors (the filter graph and the frame loop) through real ffmpeg, and measured
// on the decoded frames.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "common/fsutil.h"
#include "compositing/frame_compositor.h"
#include "compositing/native_compositor.h"
#include "support/media_fixtures.h"
#include "support/video_frames.h"
#include "support/word_ink.h"
#include "text/font_styles.h"
#include "text/text_fixtures.h"

namespace kovtan::compositing {
namespace {

constexpr int kW = 640, kH = 360;
const cv::Vec3b kGrey(128, 128, 128);

std::string base_of(const std::string& colour) {
  return testing::custom_media_fixture(
      colour + "_2s_640x360_25.mp4", {"-f", "lavfi", "-i", "color=c=" + colour + ":s=640x360:r=25:d=2", "-c:v",
                                      "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

std::vector<cv::Mat> decode(const std::string& path) {
  std::vector<cv::Mat> frames;
  for (auto& bytes : testing::video_frames_rgb(path, kW, kH)) {
    frames.push_back(cv::Mat(kH, kW, CV_8UC3, bytes.data()).clone());
  }
  return frames;
}

// Pixels of `region` that differ from the grey base by more than `by` in some channel (the flat grey comes
// back from x264 within a level or two).
cv::Mat ink(const cv::Mat& frame, const cv::Rect& region, int by = 60) {
  cv::Mat out(region.size(), CV_8UC1, cv::Scalar(0));
  for (int y = 0; y < region.height; ++y) {
    for (int x = 0; x < region.width; ++x) {
      const cv::Vec3b p = frame.at<cv::Vec3b>(region.y + y, region.x + x);
      for (int k = 0; k < 3; ++k) {
        if (std::abs(p[k] - kGrey[k]) > by) out.at<unsigned char>(y, x) = 255;
      }
    }
  }
  return out;
}

Json text_layer(Json keys, double start, double end, double x, double y) {
  keys["type"] = "text";
  keys["start_time"] = start;
  keys["end_time"] = end;
  keys["keyframes"] = Json::array({{{"t", 0}, {"x", x}, {"y", y}}});
  return keys;
}

Json words_of(const std::vector<std::string>& texts) {
  Json words = Json::array();
  for (const auto& t : texts) words.push_back({{"text", t}});
  return words;
}

class TextFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)motion_graphics::test::kFontsDirSet;
    dir_ = fsutil::make_private_dir(fsutil::temp_dir(), "text_frames_media_");
  }
  void TearDown() override { fsutil::remove_tree(dir_); }

  // The layers composited over `base` by both compositors: {filter graph, frame loop} decoded frames.
  std::pair<std::vector<cv::Mat>, std::vector<cv::Mat>> both_paths(const std::string& base, const Json& layers) {
    const std::string graph_out = dir_ + "/graph.mp4", frame_out = dir_ + "/frame.mp4";
    auto graph = _composite_layers_ffmpeg_native_impl(base, graph_out, layers);
    EXPECT_TRUE(graph.has_value() && graph->success()) << (graph ? graph->dumps() : "handed over");
    CompositeResult framed = composite_layers(base, frame_out, layers);
    EXPECT_TRUE(framed.success()) << framed.dumps();
    return {decode(graph_out), decode(frame_out)};
  }

  std::string dir_;
};

// One run per path carries four layers in four corners of the frame: a word-mode sentence, a word that
// leaves by sliding up, a cyan glow around a white outline, and a title that fades out to its end time.
TEST_F(TextFrames, WordsGlowAndEndFramesOnBothPaths) {
  const cv::Rect sentence_box(60, 40, 520, 90), slide_box(100, 150, 120, 160), glow_box(360, 200, 240, 140),
      title_box(240, 150, 160, 60);
  const Json layers = Json::array({
      text_layer({{"words", words_of({"The", "cat", "on", "a", "mat"})}}, 0.0, 2.0, 0.0, -0.55),
      text_layer({{"words", words_of({"Up"})}, {"word_animation_exit", "slide_up"}, {"word_animation_duration_s", 0.6}},
                 0.0, 2.0, -0.5, 0.5),
      text_layer({{"content", "GLOW"}, {"color", "#00FFFF"}, {"outline_color", "#FFFFFF"}, {"glow", true}}, 0.0, 2.0,
                 0.5, 0.5),
      text_layer({{"content", "FADE"}, {"font_size_px", 36}, {"animation_out", "fade"}}, 0.4, 1.2, 0.0, 0.0),
  });
  auto [graph, frame] = both_paths(base_of("0x808080"), layers);
  ASSERT_EQ(graph.size(), 50u);
  ASSERT_EQ(frame.size(), 50u);
  for (const auto* path : {&graph, &frame}) {
    SCOPED_TRACE(path == &graph ? "filter graph" : "frame loop");
    const std::vector<cv::Mat>& frames = *path;

    // The sentence's words stand on one baseline.
    const std::vector<int> bottoms = testing::word_bottoms(ink(frames[10], sentence_box), 5);
    ASSERT_EQ(bottoms.size(), 5u);
    EXPECT_LE(testing::spread(bottoms), 1) << ::testing::PrintToString(bottoms);

    // The sliding word keeps every row on every frame as it rises 0.6 x 0.15 x 640 = 57.6 px.
    const cv::Rect rest = cv::boundingRect(ink(frames[25], slide_box));
    ASSERT_GT(rest.height, 20);
    for (int f = 35; f < 50; ++f) {
      const cv::Rect now = cv::boundingRect(ink(frames[f], slide_box));
      EXPECT_NEAR(now.height, rest.height, 1) << "frame " << f;
      EXPECT_LE(now.y, rest.y) << "frame " << f;
    }
    // At 1.96 s the exit (from 1.4 s) has run 0.56 of its 0.6 s, eased in: (0.56 / 0.6)^2 of the way.
    const double risen = 57.6 * std::pow(0.56 / 0.6, 2);
    EXPECT_NEAR(rest.y - cv::boundingRect(ink(frames[49], slide_box)).y, risen, 2);

    // One pixel left of the white outline, on the middle row of the word: lighter than the grey, and cyan.
    const cv::Mat glow = frames[10](glow_box);
    const int row = glow_box.height / 2;
    int outline = -1;
    for (int x = 0; x < glow.cols && outline < 0; ++x) {
      const cv::Vec3b p = glow.at<cv::Vec3b>(row, x);
      if (std::min({p[0], p[1], p[2]}) > 225) outline = x;
    }
    ASSERT_GT(outline, 1);
    const cv::Vec3b halo = glow.at<cv::Vec3b>(row, outline - 1);
    EXPECT_GT(halo[1], 128 + 40) << halo;
    EXPECT_GT(halo[2], 128 + 40) << halo;
    EXPECT_LT(halo[0] + 30, halo[1]) << halo;

    // The title shows before its end and is gone at its end time (1.2 s, frame 30); a frame earlier it
    // still shows at 15 % (the fade's ease-out at 0.04 s left of 0.5 s).
    EXPECT_GT(cv::countNonZero(ink(frames[25], title_box, 10)), 100);
    EXPECT_GT(cv::countNonZero(ink(frames[29], title_box, 10)), 100);
    EXPECT_EQ(cv::countNonZero(ink(frames[30], title_box, 10)), 0);
  }
  // And the two paths draw the same end frame.
  cv::Mat diff;
  cv::absdiff(graph[30](title_box), frame[30](title_box), diff);
  EXPECT_LE(cv::norm(diff, cv::NORM_INF), 8);
}

// A white square cut to a feathered circle over black (the frame loop draws every masked layer): the
// picture's brightness is the mask's alpha, the same at equal distances along the axes and the diagonals
// right out through the soft edge, where a circle cut flat at its square's sides would show nothing on the
// axes.
TEST_F(TextFrames, AFeatheredCircleMaskIsRoundInTheFrame) {
  const Json square = {{"type", "shape"},    {"shape", "rect"},  {"color", "#FFFFFF"}, {"width_px", 160},
                       {"start_time", 0.0}, {"end_time", 2.0}, {"mask", "circle"},
                       {"keyframes", Json::array({{{"t", 0}, {"mask_feather_px", 4}}})}};
  const std::string out = dir_ + "/mask.mp4";
  CompositeResult r = composite_layers(base_of("black"), out, Json::array({square}));
  ASSERT_TRUE(r.success()) << r.dumps();
  const std::vector<cv::Mat> frames = decode(out);
  ASSERT_EQ(frames.size(), 50u);
  const cv::Mat& f = frames[20];
  // The layer's centre is the frame's: (320, 180), between pixel centres.
  auto level = [&](double x, double y) {
    cv::Mat g, v;
    cv::extractChannel(f, g, 1);
    g.convertTo(g, CV_32F);
    const cv::Mat mx(1, 1, CV_32F, cv::Scalar(x - 0.5)), my(1, 1, CV_32F, cv::Scalar(y - 0.5));
    cv::remap(g, v, mx, my, cv::INTER_LINEAR);
    return v.at<float>(0, 0);
  };
  double worst = 0;
  for (double d = 80 - 12; d <= 80 + 12; d += 1.0) {
    double lo = 255, hi = 0;
    for (int k = 0; k < 8; ++k) {
      const double a = k * std::numbers::pi / 4;
      const double v = level(320 + d * std::cos(a), 180 + d * std::sin(a));
      lo = std::min(lo, v), hi = std::max(hi, v);
    }
    worst = std::max(worst, hi - lo);
  }
  // Two levels of roundness (the mask itself) plus what bilinear reading and x264 add on a steep ramp.
  EXPECT_LE(worst, 8.0);
  EXPECT_GT(level(320 + 84, 180), 20) << "the soft edge goes on past the square's side";
  EXPECT_LT(level(320 + 84, 180), 128);
}


// Both paths ink a text layer on the same rows and columns: at whole and fractional places, with sizes of
// either parity, and while a typewriter, a pop or a slide changes the bitmap's size or place on every frame.
// The frame loop puts a bitmap's corner at the truncated place; the filter graph's overlay puts its canvas on
// an even pixel. Each layer has a box of its own; a fading layer is compared once it is nearly opaque, where
// its ink no longer hovers about the threshold.
TEST_F(TextFrames, BothPathsInkALayerOnTheSameRowsAndColumns) {
  struct Placed {
    const char* name;
    Json layer;
    cv::Rect box;
    int from_frame;
  };
  auto entering = [](const char* content, int size, const char* animation, double x, double y) {
    return text_layer({{"content", content}, {"font_size_px", size}, {"animation_in", animation},
                       {"animation_in_duration_s", 1.5}},
                      0.0, 2.0, x, y);
  };
  const std::vector<Placed> layers = {
      {"still, whole place", text_layer({{"content", "Hello"}, {"font_size_px", 40}}, 0.0, 2.0, -0.5, -0.6),
       cv::Rect(0, 0, 320, 120), 0},
      {"still, fractional place", text_layer({{"content", "Row 87"}, {"font_size_px", 33}}, 0.0, 2.0, 0.503, -0.597),
       cv::Rect(320, 0, 320, 120), 0},
      {"typewriter", entering("typing on", 30, "typewriter", -0.5, 0.0), cv::Rect(0, 120, 320, 120), 0},
      // Opacity passes 0.9 at 1.03 s (frame 26); the scale and the slide run on to 1.5 s.
      {"pop", entering("Pop", 45, "pop", 0.5, 0.01), cv::Rect(320, 120, 320, 120), 26},
      {"slide", entering("Slide", 37, "slide", 0.0, 0.5), cv::Rect(0, 240, 640, 120), 26},
  };
  Json list = Json::array();
  for (const Placed& p : layers) list.push_back(p.layer);
  auto [graph, frame] = both_paths(base_of("0x808080"), list);
  ASSERT_EQ(graph.size(), 50u);
  ASSERT_EQ(frame.size(), 50u);
  for (const Placed& p : layers) {
    SCOPED_TRACE(p.name);
    std::vector<cv::Rect> seen;
    for (int f = p.from_frame; f < 50; ++f) {
      const cv::Rect g = cv::boundingRect(ink(graph[f], p.box)), r = cv::boundingRect(ink(frame[f], p.box));
      ASSERT_GT(r.area(), 0) << "frame " << f;
      EXPECT_EQ(g, r) << "frame " << f << ": filter graph against frame loop";
      if (std::find(seen.begin(), seen.end(), r) == seen.end()) seen.push_back(r);
    }
    if (p.from_frame > 0 || std::string(p.name) == "typewriter") {
      EXPECT_GT(seen.size(), 2u) << "the animation moves or resizes the ink from frame to frame";
    }
  }
}


// Pixels of `region` that pass `test`.
template <typename Test>
cv::Mat pixels_where(const cv::Mat& frame, const cv::Rect& region, Test test) {
  cv::Mat out(region.size(), CV_8UC1, cv::Scalar(0));
  for (int y = 0; y < region.height; ++y) {
    for (int x = 0; x < region.width; ++x) {
      if (test(frame.at<cv::Vec3b>(region.y + y, region.x + x))) out.at<unsigned char>(y, x) = 255;
    }
  }
  return out;
}

// Strong colour (channels far apart): emoji, never the white, black and grey of text, outline and base.
bool colourful(const cv::Vec3b& p) { return std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 100; }
bool reddish(const cv::Vec3b& p) { return p[0] > 200 && p[1] < 100 && p[2] < 100; }
bool bluish(const cv::Vec3b& p) { return p[2] > 160 && p[0] < 80; }
// Brightness far from the grey base: the outline's black carries it where colours meet chroma rounding.
bool luma_ink(const cv::Vec3b& p) { return std::abs(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2] - 128) > 60; }

// Emoji on both paths: "Hi 🎉" shows the popper in colour at the text's size beside the word, a red square
// keeps its red inside a cyan glow, and an emoji word of a word list shows its blue.
TEST_F(TextFrames, EmojiDrawInColourAtTheTextsSizeOnBothPaths) {
  const cv::Rect hi_box(0, 0, 320, 180), glow_box(320, 0, 320, 180), words_box(0, 180, 640, 180);
  const Json layers = Json::array({
      text_layer({{"content", "Hi \U0001F389"}, {"font_size_px", 64}}, 0.0, 2.0, -0.5, -0.5),
      text_layer({{"content", "\U0001F7E5"}, {"font_size_px", 64}, {"glow", true}, {"color", "#00FFFF"}}, 0.0, 2.0,
                 0.5, -0.5),
      text_layer({{"words", words_of({"Go", "\U0001F7E6"})}, {"font_size_px", 48}}, 0.0, 2.0, 0.0, 0.5),
  });
  auto [graph, frame] = both_paths(base_of("0x808080"), layers);
  ASSERT_EQ(graph.size(), 50u);
  ASSERT_EQ(frame.size(), 50u);
  // The popper's own ink at 64 px, as the emoji font draws it.
  const motion_graphics::Coverage popper = motion_graphics::_get_emoji_font(64)->coverage("\U0001F389", 0, 0);
  const cv::Rect popper_ink = cv::boundingRect(popper.ink() > 128);
  ASSERT_NEAR(popper_ink.height, 71, 2);
  std::vector<cv::Rect> seen;
  for (const auto* path : {&graph, &frame}) {
    SCOPED_TRACE(path == &graph ? "filter graph" : "frame loop");
    const cv::Mat& f = (*path)[20];

    const cv::Mat coloured = pixels_where(f, hi_box, colourful);
    const cv::Rect colour = cv::boundingRect(coloured);
    const cv::Rect text = cv::boundingRect(pixels_where(f, hi_box, luma_ink));
    EXPECT_GT(cv::countNonZero(coloured), 1500);
    EXPECT_NEAR(colour.height, popper_ink.height, 4) << "the emoji at the text's size";
    EXPECT_NEAR(colour.width, popper_ink.width, 4);
    EXPECT_GT(colour.x, text.x + text.width / 3) << "right of the word";
    seen.push_back(text);

    // The square's middle is its own red; 3 px left of its 4 px black outline, the cyan halo.
    const cv::Rect square = cv::boundingRect(pixels_where(f, glow_box, reddish)) + glow_box.tl();
    EXPECT_NEAR(square.height, 70, 3);
    const int row = square.y + square.height / 2;
    const cv::Vec3b halo = f.at<cv::Vec3b>(row, square.x - 7);
    EXPECT_GT(halo[1], 128 + 30) << halo;
    EXPECT_GT(halo[2], 128 + 30) << halo;
    EXPECT_LT(halo[0] + 30, halo[1]) << halo;

    // The emoji word's blue.
    EXPECT_GT(cv::countNonZero(pixels_where(f, words_box, bluish)), 1000);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]) << "both paths put the text and its emoji on the same rows and columns";
}

}  // namespace
}  // namespace kovtan::compositing
