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

// A flat 640x360 picture of `frames` frames (2 s by default) at `fps`.
std::string base_of(const std::string& colour, int fps = 25, int frames = 0) {
  const std::string rate = std::to_string(fps);
  const std::string length = frames > 0 ? testing::frames_length_text(rate, frames) : "2";
  const std::string name = frames > 0 ? std::to_string(frames) + "f" : "2s";
  return testing::custom_media_fixture(
      colour + "_" + name + "_640x360_" + rate + ".mp4",
      {"-f", "lavfi", "-i", "color=c=" + colour + ":s=640x360:r=" + rate + ":d=" + length, "-c:v", "libx264",
       "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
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

// How strongly `region` differs from the grey base: the sum over its pixels of the brightness's distance
// from the grey, leaving out the level or two that x264 adds to a flat picture. Brightness, because the two
// paths blend a translucent layer's colours on different planes (the filter graph on 4:2:0 chroma).
double ink_weight(const cv::Mat& frame, const cv::Rect& region) {
  double sum = 0;
  for (int y = region.y; y < region.y + region.height; ++y) {
    for (int x = region.x; x < region.x + region.width; ++x) {
      const cv::Vec3b p = frame.at<cv::Vec3b>(y, x);
      const double d = std::abs(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2] - 128.0);
      if (d > 3) sum += d;
    }
  }
  return sum;
}

// Letter spacing goes between user-perceived characters: flags, a joined family beside a thumb with its
// skin tone, keycaps and letters with combining accents draw with spacing exactly as without it, their ink
// the same and the line wider by the one gap between its two characters; a tab draws as white space.
TEST_F(TextFrames, LetterSpacingKeepsEveryCharacterWholeAndTabsDrawNoBox) {
  struct Row {
    const char* name;
    std::string left, right;  // the left without spacing; the right with 6 px of it, or with tabs
    double right_spacing;
    int gaps;  // gaps between characters the spacing widens
  };
  const std::vector<Row> rows = {
      {"two flags", "\U0001F1EF\U0001F1F5\U0001F1E7\U0001F1F7", "\U0001F1EF\U0001F1F5\U0001F1E7\U0001F1F7", 6, 1},
      {"a family and a thumb", "\U0001F468\u200D\U0001F469\u200D\U0001F467\U0001F44D\U0001F3FD",
       "\U0001F468\u200D\U0001F469\u200D\U0001F467\U0001F44D\U0001F3FD", 6, 1},
      {"two keycaps", "1\uFE0F\u20E32\uFE0F\u20E3", "1\uFE0F\u20E32\uFE0F\u20E3", 6, 1},
      {"accented letters", "e\u0301a\u0308o\u0302", "e\u0301a\u0308o\u0302", 6, 2},
      {"tabs", "A B C", "A\tB\tC", 0, 0},
  };
  Json layers = Json::array();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const double y = -0.8 + 0.4 * static_cast<double>(i);
    layers.push_back(text_layer({{"content", rows[i].left}, {"font_size_px", 44}}, 0.0, 0.4, -0.5, y));
    layers.push_back(text_layer({{"content", rows[i].right}, {"font_size_px", 44},
                                 {"letter_spacing_px", rows[i].right_spacing}},
                                0.0, 0.4, 0.5, y));
  }
  auto [graph, frame] = both_paths(base_of("0x808080", 25, 10), layers);
  ASSERT_EQ(graph.size(), 10u);
  ASSERT_EQ(frame.size(), 10u);
  for (const auto* path : {&graph, &frame}) {
    SCOPED_TRACE(path == &graph ? "filter graph" : "frame loop");
    const cv::Mat& f = (*path)[5];
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].name);
      const int top = static_cast<int>(i) * 72;
      const cv::Rect left_box(0, top, 320, 72), right_box(320, top, 320, 72);
      const double left_ink = ink_weight(f, left_box), right_ink = ink_weight(f, right_box);
      ASSERT_GT(left_ink, 0);
      EXPECT_NEAR(right_ink / left_ink, 1.0, 0.03) << left_ink << " against " << right_ink;
      const cv::Rect left = cv::boundingRect(ink(f, left_box, 30)), right = cv::boundingRect(ink(f, right_box, 30));
      EXPECT_NEAR(right.width - left.width, rows[i].right_spacing * rows[i].gaps, 1.5)
          << left.width << " against " << right.width;
      EXPECT_NEAR(right.height, left.height, 1);
    }
  }
}

// "H🎉" at 40 px in every style: the emoji's bottom lies as far below the text's baseline in every style
// (within 0.05 em), on both paths. The baseline is found from the H's white fill and how far the style
// font's own H reaches below its baseline (a script face's H dips under it).
TEST_F(TextFrames, EmojiStandOnTheBaselineInEveryStyle) {
  const std::vector<std::string> styles = motion_graphics::list_font_styles();
  ASSERT_GE(styles.size(), 16u);
  auto white = [](const cv::Vec3b& p) { return std::min({p[0], p[1], p[2]}) > 180; };
  // How far below the baseline the emoji ends in each style, on each path; sixteen styles a frame, in cells
  // of 160 x 90.
  std::vector<int> below_baseline[2];
  for (std::size_t from = 0; from < styles.size(); from += 16) {
    const std::size_t n = std::min<std::size_t>(16, styles.size() - from);
    Json layers = Json::array();
    for (std::size_t i = 0; i < n; ++i) {
      const double x = -0.75 + 0.5 * static_cast<double>(i % 4), y = -0.75 + 0.5 * static_cast<double>(i / 4);
      layers.push_back(text_layer(
          {{"content", "H\U0001F389"}, {"font_size_px", 40}, {"font_style", styles[from + i]}}, 0.0, 0.4, x, y));
    }
    auto [graph, frame] = both_paths(base_of("0x808080", 25, 10), layers);
    ASSERT_EQ(graph.size(), 10u);
    ASSERT_EQ(frame.size(), 10u);
    for (int path = 0; path < 2; ++path) {
      const cv::Mat& f = (path == 0 ? graph : frame)[5];
      for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(styles[from + i] + (path == 0 ? " (filter graph)" : " (frame loop)"));
        const cv::Rect cell(160 * static_cast<int>(i % 4), 90 * static_cast<int>(i / 4), 160, 90);
        const cv::Rect h = cv::boundingRect(pixels_where(f, cell, white));
        const cv::Rect emoji = cv::boundingRect(pixels_where(f, cell, colourful));
        ASSERT_GT(h.area(), 0);
        ASSERT_GT(emoji.area(), 200);
        const auto font = motion_graphics::_get_font(styles[from + i], 40);
        const motion_graphics::Coverage own_h = font->coverage("H", 0, 0);
        const int h_dip = own_h.y + cv::boundingRect(own_h.ink() > 128).br().y - font->ascent();
        below_baseline[path].push_back(emoji.br().y - (h.br().y - h_dip));
      }
    }
  }
  // Within 0.05 em at 40 px over every style and both paths.
  std::vector<int> all = below_baseline[0];
  all.insert(all.end(), below_baseline[1].begin(), below_baseline[1].end());
  EXPECT_LE(testing::spread(all), 2) << ::testing::PrintToString(all);
}

// Titles that start between two output frames show the same frame on both paths at every output frame: a
// fade in and out, a slide and a typewriter starting at 0.39 s at 25 fps and at 0.53 s at 30 fps, from the
// first frame at or after the start to the last at or before the end, none outside. Each frame's ink is the
// frame loop's of the same frame within 2 %. While a fade or a slide leaves a title translucent, x264 carries
// part of the frame before over, a few per cent either way on each path, so there it is within 8 % (a frame
// early on its way in was 24 times as bright).
TEST_F(TextFrames, TitlesStartingBetweenFramesShowTheSameFrameOnBothPaths) {
  struct Case {
    int fps;
    double start, end;
  };
  const Case cases[] = {{25, 0.39, 1.59}, {30, 0.53, 1.73}};
  const Json fade = {{"content", "Fade"}, {"font_size_px", 40}, {"animation_in", "fade"}, {"animation_out", "fade"}};
  const Json slide = {{"content", "Slide"}, {"font_size_px", 40}, {"animation_in", "slide"}};
  const Json typed = {{"content", "Typing"}, {"font_size_px", 40}, {"animation_in", "typewriter"},
                      {"animation_in_duration_s", 1.0}};
  const std::vector<std::pair<const char*, cv::Rect>> boxes = {
      {"fade", cv::Rect(0, 0, 213, 360)}, {"slide", cv::Rect(213, 0, 214, 360)}, {"typewriter", cv::Rect(427, 0, 213, 360)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fps) + " fps from " + std::to_string(c.start) + " s");
    const Json layers = Json::array({text_layer(fade, c.start, c.end, -0.67, -0.3),
                                     text_layer(slide, c.start, c.end, 0.0, -0.3),
                                     text_layer(typed, c.start, c.end, 0.67, -0.3)});
    auto [graph, frame] = both_paths(base_of("0x808080", c.fps), layers);
    ASSERT_EQ(graph.size(), static_cast<std::size_t>(2 * c.fps));
    ASSERT_EQ(frame.size(), graph.size());
    const int first = static_cast<int>(std::ceil(c.start * c.fps)), last = static_cast<int>(std::floor(c.end * c.fps));
    for (const auto& [name, box] : boxes) {
      SCOPED_TRACE(name);
      double peak = 0;
      for (const cv::Mat& f : frame) peak = std::max(peak, ink_weight(f, box));
      for (int k = 0; k < static_cast<int>(frame.size()); ++k) {
        const double g = ink_weight(graph[k], box), r = ink_weight(frame[k], box);
        const bool shown = k >= first && k <= last;
        if (!shown) {
          EXPECT_EQ(g, 0) << "frame " << k << " (filter graph)";
          EXPECT_EQ(r, 0) << "frame " << k << " (frame loop)";
          continue;
        }
        const double local_t = static_cast<double>(k) / c.fps - c.start;
        const bool translucent = std::string(name) != "typewriter" && (local_t < 0.5 || c.end - c.start - local_t < 0.5);
        if (!translucent) {
          EXPECT_NEAR(g, r, 0.02 * std::max(g, r) + 0.002 * peak) << "frame " << k;
          continue;
        }
        EXPECT_NEAR(g, r, 0.08 * std::max(g, r) + 0.005 * peak) << "frame " << k << " (translucent)";
      }
    }
    // The window's first frame shows the typewriter's first letter (the fades start from nothing), its last
    // the typed and the slid title.
    for (const auto* path : {&graph, &frame}) {
      EXPECT_GT(ink_weight((*path)[first], boxes[2].second), 0);
      EXPECT_GT(ink_weight((*path)[last], boxes[1].second), 0);
      EXPECT_GT(ink_weight((*path)[last], boxes[2].second), 0);
    }
  }
}

// A white square at a fraction of its size cut to a feathered circle over black (the frame loop draws every
// masked layer): the faint blob fades out smoothly right to where it ends, with no square edge. Far from the
// circle, where the blob is a few levels bright, no step between neighbouring pixels passes the level or
// two that x264 adds.
TEST_F(TextFrames, AFeatheredSmallLayerFadesOutWithoutASquare) {
  struct Case {
    double scale, feather;
  };
  const Case cases[] = {{0.15, 40.0}, {0.3, 60.0}};  // circles of 54 and 108 px
  for (const Case& c : cases) {
    SCOPED_TRACE("scale " + std::to_string(c.scale) + ", feather " + std::to_string(c.feather));
    const Json square = {{"type", "shape"},    {"shape", "rect"},  {"color", "#FFFFFF"}, {"width_px", 360},
                         {"start_time", 0.0}, {"end_time", 0.4}, {"mask", "circle"},
                         {"keyframes", Json::array({{{"t", 0}, {"scale", c.scale}, {"mask_feather_px", c.feather}}})}};
    const std::string out = dir_ + "/soft.mp4";
    CompositeResult r = composite_layers(base_of("black", 25, 10), out, Json::array({square}));
    ASSERT_TRUE(r.success()) << r.dumps();
    const std::vector<cv::Mat> frames = decode(out);
    ASSERT_EQ(frames.size(), 10u);
    cv::Mat g;
    cv::extractChannel(frames[5], g, 1);
    const int peak = g.at<unsigned char>(180, 320);
    ASSERT_GT(peak, 20);
    int worst = 0;
    std::vector<int> walked;
    for (const auto& [dx, dy] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}}) {
      for (int d = 0; 320 + (d + 1) * dx >= 0 && 320 + (d + 1) * dx < kW && 180 + (d + 1) * dy >= 0 &&
                      180 + (d + 1) * dy < kH;
           ++d) {
        const int a = g.at<unsigned char>(180 + d * dy, 320 + d * dx);
        const int b = g.at<unsigned char>(180 + (d + 1) * dy, 320 + (d + 1) * dx);
        if (a <= peak / 4) worst = std::max(worst, std::abs(a - b));
        if (dx == -1) walked.push_back(a);
      }
    }
    EXPECT_LE(worst, 2) << ::testing::PrintToString(walked);
  }
}

}  // namespace
}  // namespace kovtan::compositing
