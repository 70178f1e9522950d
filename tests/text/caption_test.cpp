// The caption tool's pure parts: colours, probe records, placement and font fitting, word looks, frames,
// number texts and the overlay graph, automatic values, refusals that start nothing, and the tool schema.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "media_tools/transcription_provider.h"
#include "support/fake_tools.h"
#include "text/caption_media.h"
#include "text/caption_overlay.h"
#include "text/caption_tool.h"
#include "text/font_styles.h"
#include "text/transcript_cache.h"
#include "text_fixtures.h"

namespace kovtan::motion_graphics {
namespace {

TEST(CaptionMedia, HexColours) {
  const std::pair<Json, Rgba> cases[] = {{"#FF8800", {255, 136, 0, 255}}, {"FF880080", {255, 136, 0, 128}},
                                         {"#ABC", {255, 255, 255, 255}},  {"##FF8800", {255, 136, 0, 255}},
                                         {"", {255, 255, 255, 255}},      {"#", {255, 255, 255, 255}},
                                         {"#ff8800", {255, 136, 0, 255}}};
  for (const auto& [text, rgba] : cases) EXPECT_EQ(_hex(text), rgba) << text;
  for (Json bad : {Json(nullptr), Json(5), Json("#GG8800"), Json("FF88008Z")}) {
    EXPECT_THROW(_hex(bad), std::invalid_argument) << bad.dump();
  }
}

TEST(CaptionMedia, ProbeRecordsFromFfprobeOutput) {
  auto video = [](const std::string& rate) {
    return R"({"streams": [{"codec_type": "audio", "r_frame_rate": "0/0"}, {"codec_type": "video", "width": 640,
               "height": 360, "r_frame_rate": ")" + rate + R"("}], "format": {"duration": "3.000000"}})";
  };
  struct Case {
    std::string out;
    Json want;
  };
  const Case cases[] = {
      {video("30000/1001"), Json::parse(R"({"duration": 3.0, "width": 640, "height": 360, "fps": 29.97})")},
      {video("0/0"), Json::parse(R"({"duration": 3.0, "width": 640, "height": 360, "fps": 30.0})")},
      {video("25/2"), Json::parse(R"({"duration": 3.0, "width": 640, "height": 360, "fps": 12.5})")},
      {R"({"streams": [{"codec_type": "audio"}], "format": {"duration": "1.5"}})",
       Json::parse(R"({"duration": 1.5, "width": 1920, "height": 1080, "fps": 30.0})")},
      {R"({"streams": [{"codec_type": "video", "width": 10, "height": 20}], "format": {}})",
       Json::parse(R"({"duration": 0.0, "width": 10, "height": 20, "fps": 30.0})")},
      {R"({})", Json::parse(R"({"duration": 0.0, "width": 1920, "height": 1080, "fps": 30.0})")},
  };
  for (const Case& c : cases) EXPECT_EQ(video_info_from_probe(c.out), c.want) << c.out;
  for (std::string bad : {std::string("not json"), std::string(R"({"streams": [{"width": 3}]})"), video("30"),
                          video("1/2/3"), video("a/1")}) {
    EXPECT_THROW(video_info_from_probe(bad), std::runtime_error) << bad;
  }
}

TEST(CaptionOverlay, PlacementFromFrameSize) {
  struct Case {
    int w, h;
    std::string position;
    int base_y, margin, max_width;
  };
  const Case cases[] = {{1920, 1080, "bottom", 842, 76, 1768}, {1920, 1080, "center", 496, 76, 1768},
                        {1920, 1080, "top", 86, 76, 1768},     {1920, 1080, "Top", 842, 76, 1768},
                        {1920, 1080, "middle", 842, 76, 1768}, {200, 100, "bottom", 78, 12, 176}};
  for (const Case& c : cases) {
    CaptionPlacement p = caption_placement(c.w, c.h, c.position);
    EXPECT_EQ(p.base_y, c.base_y) << c.position;
    EXPECT_EQ(p.margin_lr, c.margin) << c.w;
    EXPECT_EQ(p.max_text_width, c.max_width) << c.w;
  }
}

TEST(CaptionOverlay, FontFittingShrinksByTwoDownToFourteen) {
  ASSERT_TRUE(test::kFontsDirSet);
  std::vector<std::string> wide = {"Supercalifragilistic", "expialidocious"};
  struct Case {
    int start, max_width, want;
  };
  const Case cases[] = {{60, 10, 14}, {41, 10, 13}, {14, 10, 14}, {9, 10, 9}, {60, 100000, 60}};
  for (const Case& c : cases) EXPECT_EQ(fit_caption_font_size(wide, "heavy", c.start, c.max_width), c.want) << c.start;
  // A line that fits after a few steps stops at the first size that fits.
  int width_at_40 = _get_font("heavy", 40)->text_box("Supercalifragilistic").right +
                    _get_font("heavy", 60)->text_box(" ").right +
                    _get_font("heavy", 40)->text_box("expialidocious").right;
  EXPECT_EQ(fit_caption_font_size(wide, "heavy", 60, width_at_40), 40);
}

TEST(CaptionOverlay, FramesStatesAndLooks) {
  EXPECT_EQ(caption_frame_count(0.5, 1.85), 20);
  EXPECT_EQ(caption_frame_count(3.0, 3.07), 1);
  EXPECT_EQ(caption_frame_count(1.0, 1.0), 1);

  struct StateCase {
    double t;
    WordState want;
  };
  for (StateCase c : {StateCase{1.0, WordState::Active}, StateCase{1.5, WordState::Passed},
                      StateCase{0.99, WordState::Upcoming}, StateCase{1.49, WordState::Active}})
    EXPECT_EQ(caption_word_state(1.0, 1.5, c.t), c.want) << c.t;

  const Rgba white = {255, 255, 255, 255}, yellow = {255, 255, 0, 255};
  struct LookCase {
    std::string style;
    WordState state;
    int size;
    int want_size;
    Rgba want_colour;
  };
  const LookCase cases[] = {
      {"pop", WordState::Active, 60, 69, yellow},        {"pop", WordState::Active, 14, 16, yellow},
      {"pop", WordState::Passed, 60, 60, white},         {"karaoke", WordState::Passed, 60, 60, {114, 114, 114, 255}},
      {"karaoke", WordState::Upcoming, 60, 60, white},   {"karaoke", WordState::Active, 60, 60, yellow},
      {"boxed", WordState::Active, 50, 50, yellow},      {"fancy", WordState::Active, 50, 50, yellow},
      {"minimal", WordState::Passed, 50, 50, white},
  };
  for (const LookCase& c : cases) {
    WordLook look = caption_word_look(c.style, c.state, c.size, white, yellow);
    EXPECT_EQ(look.font_size, c.want_size) << c.style;
    EXPECT_EQ(look.colour, c.want_colour) << c.style;
  }
  EXPECT_EQ(caption_word_look("karaoke", WordState::Passed, 30, {200, 100, 10, 40}, yellow).colour,
            (Rgba{90, 45, 4, 255}));
}

// One word "HI" drawn on a 400 x 200 frame, and where its ink starts on the middle row.
struct DrawnWord {
  cv::Mat frame;
  TextBox box;
  int x = 0, y = 0;
};
// A 400 x 200 frame of `style` with its text's origin at y = 100, in "heavy" at 40 px, highlighting in yellow.
CaptionFrameSpec frame_spec(const std::string& style, const Rgba& text, const Rgba& outline) {
  CaptionFrameSpec spec;
  spec.width = 400;
  spec.height = 200;
  spec.base_y = 100;
  spec.style = style;
  spec.font_style = "heavy";
  spec.chunk_font_size = 40;
  spec.text_fill = text;
  spec.highlight_fill = {255, 255, 0, 255};
  spec.out_fill = outline;
  return spec;
}

DrawnWord draw_word(const std::string& style, const Rgba& text, const Rgba& outline, double t) {
  CaptionChunk chunk = {Json::parse(R"({"word": "HI", "start": 1.0, "end": 2.0})")};
  DrawnWord d;
  d.frame = draw_caption_frame(frame_spec(style, text, outline), chunk, t);
  FontPtr f = _get_font("heavy", 40);
  d.box = f->text_box("HI");
  d.x = (400 - d.box.right) / 2;
  d.y = 100;
  return d;
}

TEST(CaptionOverlay, BoxedWordsSitOnBoxesWhoseAlphaFollowsTheText) {
  for (auto [text_alpha, box_alpha] : {std::pair{128, 80}, std::pair{255, 160}}) {
    DrawnWord d = draw_word("boxed", {255, 255, 255, text_alpha}, {0, 0, 0, 255}, 0.5);
    int mid = d.y + (d.box.top + d.box.bottom) / 2;
    EXPECT_EQ(d.frame.at<cv::Vec4b>(mid, d.x + d.box.left - 4), cv::Vec4b(0, 0, 0, box_alpha));
    EXPECT_EQ(d.frame.at<cv::Vec4b>(d.y + d.box.top - 6, d.x + d.box.left - 6), cv::Vec4b(0, 0, 0, box_alpha))
        << "both corners included";
    EXPECT_EQ(d.frame.at<cv::Vec4b>(d.y + d.box.bottom + 6, d.x + d.box.right + 6), cv::Vec4b(0, 0, 0, box_alpha));
    EXPECT_EQ(d.frame.at<cv::Vec4b>(d.y + d.box.bottom + 7, d.x + d.box.right + 7), cv::Vec4b(0, 0, 0, 0));
  }
}

TEST(CaptionOverlay, OutlinesTakeTheLowerAlphaOfOutlineAndWord) {
  DrawnWord d = draw_word("karaoke", {255, 255, 255, 128}, {0, 0, 0, 255}, 0.5);
  int mid = d.y + (d.box.top + d.box.bottom) / 2;
  cv::Mat row = d.frame.row(mid);
  int first = 0;
  while (row.at<cv::Vec4b>(0, first)[0] == 0) ++first;  // the first pixel with white in it
  EXPECT_EQ(row.at<cv::Vec4b>(0, first - 2), cv::Vec4b(0, 0, 0, 128)) << "outline at the word's alpha";
  DrawnWord active = draw_word("minimal", {255, 255, 255, 255}, {0, 0, 0, 255}, 1.5);
  EXPECT_EQ(active.frame.at<cv::Vec4b>(mid, first - 2), cv::Vec4b(0, 0, 0, 255)) << "a minimal outline is 2 px";
  EXPECT_EQ(active.frame.at<cv::Vec4b>(mid, first - 4), cv::Vec4b(0, 0, 0, 0));
  EXPECT_EQ(test::ink(draw_word("pop", {255, 255, 255, 255}, {0, 0, 0, 255}, 2.0).frame) > 0, true);
}

// "Hi" then a red-square emoji, in every style: the emoji comes in its own red after the word and a space,
// measured as drawn, and a boxed word's box holds it.
TEST(CaptionOverlay, EmojiDrawInColourInEveryStyle) {
  FontPtr font = _get_font("heavy", 40);
  const int hi = font->text_box("Hi").right, space = font->text_box(" ").right;
  const int emoji_w = _get_emoji_font(40)->text_box("\U0001F7E5").right;
  for (const std::string style : {"pop", "karaoke", "boxed", "minimal"}) {
    SCOPED_TRACE(style);
    const CaptionFrameSpec spec = frame_spec(style, {255, 255, 255, 255}, {0, 0, 0, 255});
    const CaptionChunk chunk = {Json::parse(R"({"word": "Hi", "start": 0.0, "end": 1.0})"),
                                Json::parse(R"({"word": "\ud83d\udfe5", "start": 1.0, "end": 2.0})")};
    const cv::Mat frame = draw_caption_frame(spec, chunk, 0.5);
    cv::Mat red(frame.size(), CV_8UC1, cv::Scalar(0));
    for (int y = 0; y < frame.rows; ++y) {
      for (int x = 0; x < frame.cols; ++x) {
        const cv::Vec4b p = frame.at<cv::Vec4b>(y, x);
        if (p[0] > 200 && p[1] < 90 && p[2] < 80 && p[3] == 255) red.at<unsigned char>(y, x) = 255;
      }
    }
    const cv::Rect square = cv::boundingRect(red);
    EXPECT_NEAR(square.height, 44, 2) << "the emoji at the caption's size";
    const int line_x = (400 - (hi + space + emoji_w)) / 2;
    EXPECT_GE(square.x, line_x + hi + space) << "after the word and its space";
    EXPECT_LE(square.x + square.width, line_x + hi + space + emoji_w);
    if (style == "boxed") {
      EXPECT_EQ(frame.at<cv::Vec4b>(square.y + square.height / 2, square.x + square.width + 2), cv::Vec4b(0, 0, 0, 160))
          << "the box reaches past the emoji";
    }
  }
}

TEST(CaptionOverlay, NumberTextsAndTheOverlayGraph) {
  const std::pair<Json, std::string> numbers[] = {{Json(2.0), "2.0"},
                                                  {Json(1.25), "1.25"},
                                                  {Json(2.3 + 0.05), "2.3499999999999996"},
                                                  {Json(5e-05), "5e-05"},
                                                  {Json(2), "2"}};
  for (const auto& [n, text] : numbers) EXPECT_EQ(caption_number_text(n), text);

  auto [graph, last] = caption_overlay_graph({{Json(0.5), Json(1.85), "a.webm"}, {Json(2.0), Json(3.15), "b.webm"}});
  EXPECT_EQ(graph,
            "[0:v][1:v]overlay=0:0:enable='between(t,0.5,1.85)'[v0];"
            "[v0][2:v]overlay=0:0:enable='between(t,2.0,3.15)'[v1]");
  EXPECT_EQ(last, "v1");
  auto [one, one_last] = caption_overlay_graph({{Json(0), Json(0.55), "a.webm"}});
  EXPECT_EQ(one, "[0:v][1:v]overlay=0:0:enable='between(t,0,0.55)'[v0]");
  EXPECT_EQ(one_last, "v0");
}

TEST(CaptionOverlay, NoGroupsRunNoFfmpeg) {
  kovtan::testing::LaunchRecorder launches;
  Json info = Json::parse(R"({"duration": 3.0, "width": 320, "height": 180, "fps": 30.0})");
  ToolResult r = _render_word_synced_captions_overlay("/nonexistent/in.mp4", "/nonexistent/out.mp4", {}, info, "pop",
                                                      "bottom", "heavy", 30, "#FFFFFF", "#FFFF00", "#000000");
  EXPECT_EQ(r.dumps(),
            R"({"success": false, "error": "No caption segments generated", "operation": "add_caption_style"})");
  EXPECT_EQ(launches.count(), 0u);
  EXPECT_THROW(_render_word_synced_captions_overlay("/x.mp4", "/y.mp4", {}, info, "pop", "bottom", "heavy", 30,
                                                    nullptr, "#FFFF00", "#000000"),
               std::invalid_argument);
}

TEST(CaptionTool, AutomaticValuesAndAudioNames) {
  struct Case {
    long long width;
    int max_words, font_size;
  };
  for (Case c : {Case{1920, 3, 56}, Case{720, 3, 51}, Case{719, 1, 51}, Case{300, 1, 24}}) {
    EXPECT_EQ(caption_default_max_words(c.width), c.max_words) << c.width;
    EXPECT_EQ(caption_default_font_size(c.width), c.font_size) << c.width;
  }
  const std::pair<std::string, std::string> names[] = {{"/videos/talk.final.mov", "talk.final_cap_audio.mp3"},
                                                       {"/videos/talk", "talk_cap_audio.mp3"},
                                                       {"/videos/.hidden", ".hidden_cap_audio.mp3"},
                                                       {"clip.mp4", "clip_cap_audio.mp3"}};
  for (const auto& [path, name] : names) EXPECT_EQ(caption_audio_name(path), name);
}

TEST(CaptionTool, RefusalsStartNothing) {
  kovtan::testing::LaunchRecorder launches;
  CaptionStyleOptions zero;
  zero.max_words = 0;
  EXPECT_EQ(add_caption_style("/nonexistent.mp4", "/out.mp4", "key", zero).dumps(),
            R"({"success": false, "error": "max_words must be at least 1", "operation": "add_caption_style"})");
  auto previous = llm_providers::set_transcription_provider_factory(nullptr);
  EXPECT_THROW(add_caption_style("/nonexistent.mp4", "/out.mp4", "key"), llm_providers::ProviderUnavailable);
  llm_providers::set_transcription_provider_factory(previous);
  EXPECT_EQ(launches.count(), 0u);
}

TEST(CaptionTool, SchemaMatchesTheToolContract) {
  Json want = Json::parse(R"([{"type": "function", "function": {"name": "add_caption_style",
    "description": "Burn styled word-by-word captions onto video. Transcribes with Whisper then renders karaoke/pop/boxed/minimal style subtitles. Way better than plain subtitles.",
    "parameters": {"type": "object", "properties": {
      "style": {"type": "string", "description": "pop/karaoke/boxed/minimal. Default pop"},
      "position": {"type": "string", "description": "top/center/bottom. Default bottom"},
      "font_style": {"type": "string", "description": "One of 38 bundled fonts \u2014 see system prompt font list. Default heavy"},
      "font_size": {"type": "integer", "description": "Auto if omitted"},
      "text_color": {"type": "string", "description": "Hex. Default #FFFFFF"},
      "highlight_color": {"type": "string", "description": "Active word color. Default #FFFF00"},
      "outline_color": {"type": "string", "description": "Default #000000"},
      "max_words": {"type": "integer", "description": "Words per caption group. Default 3"},
      "language": {"type": "string", "description": "en/es/hi etc. Default en"}},
    "required": []}}}])");
  EXPECT_EQ(MOTION_TOOLS(), want) << "members, their order and every character";
}

}  // namespace
}  // namespace kovtan::motion_graphics
