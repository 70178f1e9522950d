// Word-synced captions burnt into a video. Each caption group (a few timed words) becomes a run of
// transparent full-frame PNG images at 15 frames per second in which the spoken word stands out ("pop":
// enlarged 1.15x in the highlight colour; "karaoke": highlight, passed words dimmed; "boxed": a dark box
// behind each word; "minimal": a 2 px outline instead of 4), encoded as a VP9 clip with alpha; one ffmpeg
// run then lays every clip over the input, each enabled during its group's span, into H.264 with the input's
// audio as AAC. Groups are one line each: the font shrinks by 2 px while the line is wider than the frame
// less its margins and the size is above 14.
//
// Files live in a private "captions_" folder of the process's temporary folder, removed on every way out;
// the captioned video is made there and then moved onto `output_path`, so a failed run leaves no partial
// output. Thread-safety: a call keeps no state of its own, but draws with the process-wide font caches:
// one call at a time.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/json.h"
#include "common/tool_result.h"
#include "text/font.h"

namespace kovtan::motion_graphics {

// One caption group: word records {"word": text, "start": s, "end": s} in spoken order.
using CaptionChunk = std::vector<Json>;

inline constexpr int CAPTION_FPS = 15;

// Where a caption line goes in a W x H frame.
struct CaptionPlacement {
  int base_y = 0;          // the line's ascender line
  int margin_lr = 0;
  int max_text_width = 0;  // the widest line the font fitting accepts
};
CaptionPlacement caption_placement(int width, int height, const std::string& position);

// The size a group is drawn at: shrunk by 2 while wider than `max_text_width` and above 14.
int fit_caption_font_size(const std::vector<std::string>& words, const std::string& font_style, int font_size,
                          int max_text_width);

// max(1, (end - start) x 15 rounded half to even).
int caption_frame_count(double chunk_start, double chunk_end);

enum class WordState { Upcoming, Active, Passed };
WordState caption_word_state(double start, double end, double t);

// The font size and colour a word is drawn in for a style and state.
struct WordLook {
  int font_size = 0;
  Rgba colour{};
};
WordLook caption_word_look(const std::string& style, WordState state, int chunk_font_size, const Rgba& text_fill,
                           const Rgba& highlight_fill);

// Everything one frame needs.
struct CaptionFrameSpec {
  int width = 0;
  int height = 0;
  int base_y = 0;
  std::string style;
  std::string font_style;
  int chunk_font_size = 0;
  Rgba text_fill{}, highlight_fill{}, out_fill{};
};
// The W x H RGBA frame of a group at time t.
cv::Mat draw_caption_frame(const CaptionFrameSpec& spec, const CaptionChunk& chunk, double t);

// Number text as ffmpeg gets it: integers as digits, reals in shortest round-trip form with a ".0" or an
// exponent (2.0, 2.3499999999999996, 5e-05).
std::string caption_number_text(const Json& number);

struct OverlaySegment {
  Json chunk_start;
  Json chunk_end;
  std::string clip_path;
};
// "[0:v][1:v]overlay=0:0:enable='between(t,S,E)'[v0];[v0][2:v]..." and the label to map.
std::pair<std::string, std::string> caption_overlay_graph(const std::vector<OverlaySegment>& segments);

ToolResult _render_word_synced_captions_overlay(const std::string& input_path, const std::string& output_path,
                                                const std::vector<CaptionChunk>& chunks, const Json& info,
                                                const std::string& style, const std::string& position,
                                                const std::string& font_style, int font_size,
                                                const Json& text_color, const Json& highlight_color,
                                                const Json& outline_color);

}  // namespace kovtan::motion_graphics
