#include "text/caption_overlay.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "common/fsutil.h"
#include "common/pycompat.h"
#include "text/caption_media.h"
#include "text/font_styles.h"
#include "text/outlined_text.h"
#include "text/text_runs.h"

namespace kovtan::motion_graphics {
namespace fs = std::filesystem;

namespace {

constexpr double kChunkTail_s = 0.05;  // a group stays up this long after its last word
constexpr double kDimFactor = 0.45;
constexpr int kMinFittedSize = 14;
constexpr int kBoxPadPx = 6;

const Json& word_field(const Json& word, const char* key) {
  if (!word.is_object() || !word.contains(key))
    throw std::invalid_argument(std::string("a caption word has no \"") + key + "\"");
  return word.at(key);
}

double seconds(const Json& value) {
  if (!value.is_number()) throw std::invalid_argument("a caption word's time is not a number");
  return value.get<double>();
}

std::string word_text(const Json& word) {
  const Json& w = word_field(word, "word");
  if (!w.is_string()) throw std::invalid_argument("a caption word's text is not a text");
  return w.get<std::string>();
}

int floor_div2(int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

std::string numbered(const char* prefix, int value, int digits, const char* suffix) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%0*d%s", prefix, digits, value, suffix);
  return buf;
}

// Measured with the script fallback the drawing uses, so a word with an emoji or a Tamil letter takes the
// room it is drawn in.
int text_width(const FontPtr& font, const std::string& text) { return _runs_textbbox(text, font).right; }

// Frames are RGBA; PNG wants B, G, R, A.
void write_png(const std::string& path, const cv::Mat& rgba) {
  cv::Mat bgra;
  cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
  if (!cv::imwrite(path, bgra, {cv::IMWRITE_PNG_COMPRESSION, 1}))
    throw std::runtime_error("cannot write the caption frame " + path);
}

}  // namespace

CaptionPlacement caption_placement(int width, int height, const std::string& position) {
  CaptionPlacement p;
  double share = position == "top" ? 0.08 : position == "center" ? 0.46 : 0.78;
  p.base_y = static_cast<int>(height * share);
  p.margin_lr = std::max(12, static_cast<int>(width * 0.04));
  p.max_text_width = width - 2 * p.margin_lr;
  return p;
}

int fit_caption_font_size(const std::vector<std::string>& words, const std::string& font_style, int font_size,
                          int max_text_width) {
  FontPtr font = _get_font(font_style, font_size);
  int space = text_width(font, " ");  // measured once, in the starting font
  int size = font_size;
  while (size > kMinFittedSize) {
    long long total = static_cast<long long>(space) * (static_cast<long long>(words.size()) - 1);
    for (const std::string& w : words) total += text_width(font, w);
    if (total <= max_text_width) break;
    size -= 2;
    font = _get_font(font_style, size);
  }
  return size;
}

int caption_frame_count(double chunk_start, double chunk_end) {
  return static_cast<int>(std::max(1LL, pycompat::py_round_int((chunk_end - chunk_start) * CAPTION_FPS)));
}

WordState caption_word_state(double start, double end, double t) {
  if (start <= t && t < end) return WordState::Active;
  if (t >= end) return WordState::Passed;
  return WordState::Upcoming;
}

WordLook caption_word_look(const std::string& style, WordState state, int chunk_font_size, const Rgba& text_fill,
                           const Rgba& highlight_fill) {
  if (state == WordState::Active) {
    int size = style == "pop" ? static_cast<int>(chunk_font_size * 1.15) : chunk_font_size;
    return {size, highlight_fill};
  }
  if (state == WordState::Passed && style == "karaoke") {
    Rgba dim = {static_cast<int>(text_fill[0] * kDimFactor), static_cast<int>(text_fill[1] * kDimFactor),
                static_cast<int>(text_fill[2] * kDimFactor), 255};
    return {chunk_font_size, dim};
  }
  return {chunk_font_size, text_fill};
}

cv::Mat draw_caption_frame(const CaptionFrameSpec& spec, const CaptionChunk& chunk, double t) {
  cv::Mat canvas(spec.height, spec.width, CV_8UC4, cv::Scalar::all(0));
  FontPtr chunk_font = _get_font(spec.font_style, spec.chunk_font_size);
  int space = text_width(chunk_font, " ");
  struct Placed {
    std::string text;
    FontPtr font;
    Rgba colour;
    int width;
  };
  std::vector<Placed> words;
  long long line = 0;
  for (const Json& w : chunk) {
    WordState state = caption_word_state(seconds(word_field(w, "start")), seconds(word_field(w, "end")), t);
    WordLook look = caption_word_look(spec.style, state, spec.chunk_font_size, spec.text_fill, spec.highlight_fill);
    FontPtr font = look.font_size == spec.chunk_font_size ? chunk_font : _get_font(spec.font_style, look.font_size);
    std::string text = word_text(w);
    int width = text_width(font, text);
    words.push_back({text, font, look.colour, width});
    line += width;
  }
  if (!words.empty()) line += static_cast<long long>(space) * static_cast<long long>(words.size() - 1);
  int x = floor_div2(static_cast<int>(spec.width - line));
  int y = spec.base_y;
  for (const Placed& w : words) {
    Rgba outline = {spec.out_fill[0], spec.out_fill[1], spec.out_fill[2], std::min(spec.out_fill[3], w.colour[3])};
    if (spec.style == "boxed") {
      TextBox b = _runs_textbbox(w.text, w.font);
      cv::rectangle(canvas, cv::Point(x + b.left - kBoxPadPx, y + b.top - kBoxPadPx),
                    cv::Point(x + b.right + kBoxPadPx, y + b.bottom + kBoxPadPx),
                    cv::Scalar(0, 0, 0, 160 * w.colour[3] / 255), cv::FILLED);
      // The fill alone, run by run with the script fallback.
      _draw_text_outlined(canvas, {static_cast<double>(x), static_cast<double>(y)}, w.text, w.font, w.colour,
                          w.colour, 0);
    } else {
      int outline_width = spec.style == "minimal" ? 2 : 4;
      _draw_text_outlined(canvas, {static_cast<double>(x), static_cast<double>(y)}, w.text, w.font, w.colour,
                          outline, outline_width);
    }
    x += w.width + space;
  }
  return canvas;
}

std::string caption_number_text(const Json& number) {
  if (number.is_number_integer()) return number.dump();
  if (!number.is_number()) throw std::invalid_argument("a caption time is not a number");
  return pycompat::py_float_str(number.get<double>());
}

std::pair<std::string, std::string> caption_overlay_graph(const std::vector<OverlaySegment>& segments) {
  std::string graph;
  std::string previous = "0:v";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::string label = "v" + std::to_string(i);
    if (i > 0) graph += ";";
    graph += "[" + previous + "][" + std::to_string(i + 1) + ":v]overlay=0:0:enable='between(t," +
             caption_number_text(segments[i].chunk_start) + "," + caption_number_text(segments[i].chunk_end) +
             ")'[" + label + "]";
    previous = label;
  }
  return {graph, previous};
}

ToolResult _render_word_synced_captions_overlay(const std::string& input_path, const std::string& output_path,
                                                const std::vector<CaptionChunk>& chunks, const Json& info,
                                                const std::string& style, const std::string& position,
                                                const std::string& font_style, int font_size,
                                                const Json& text_color, const Json& highlight_color,
                                                const Json& outline_color) {
  CaptionFrameSpec spec;
  spec.width = info.at("width").get<int>();
  spec.height = info.at("height").get<int>();
  spec.style = style;
  spec.font_style = font_style;
  spec.text_fill = _hex(text_color);
  spec.highlight_fill = _hex(highlight_color);
  spec.out_fill = _hex(outline_color);
  CaptionPlacement place = caption_placement(spec.width, spec.height, position);
  spec.base_y = place.base_y;

  const fsutil::ScopedDir work("captions_");  // the call's folder, removed on every way out
  std::vector<OverlaySegment> segments;
  for (std::size_t ci = 0; ci < chunks.size(); ++ci) {
    const CaptionChunk& chunk = chunks[ci];
    if (chunk.empty()) throw std::invalid_argument("a caption group has no words");
    Json chunk_start = word_field(chunk.front(), "start");
    double start_s = seconds(chunk_start);
    double end_s = seconds(word_field(chunk.back(), "end")) + kChunkTail_s;
    std::vector<std::string> texts;
    for (const Json& w : chunk) texts.push_back(word_text(w));
    spec.chunk_font_size = fit_caption_font_size(texts, font_style, font_size, place.max_text_width);

    std::string frames = work.path() + "/" + numbered("chunk", static_cast<int>(ci), 4, "");
    fs::create_directories(frames);
    int n_frames = caption_frame_count(start_s, end_s);
    for (int fi = 0; fi < n_frames; ++fi) {
      double t = start_s + static_cast<double>(fi) / CAPTION_FPS;
      write_png(frames + "/" + numbered("f", fi, 6, ".png"), draw_caption_frame(spec, chunk, t));
    }
    std::string clip = work.path() + "/" + numbered("chunk", static_cast<int>(ci), 4, ".webm");
    Json run = _run_ffmpeg({"ffmpeg", "-y", "-framerate", std::to_string(CAPTION_FPS), "-i", frames + "/f%06d.png",
                            "-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p", "-b:v", "0", "-crf", "18", clip});
    if (!run.at("success").get<bool>()) {
      return ToolResult::failure("Caption segment encode failed: " + run.at("error").get<std::string>(),
                                 "add_caption_style");
    }
    segments.push_back({chunk_start, Json(end_s), clip});
  }
  if (segments.empty()) return ToolResult::failure("No caption segments generated", "add_caption_style");

  // The video is made inside the work folder and moved into place only when ffmpeg succeeded.
  std::string made = work.path() + "/captioned" + fs::path(output_path).extension().string();
  std::vector<std::string> cmd = {"ffmpeg", "-y", "-i", input_path};
  for (const OverlaySegment& s : segments) {
    for (const std::string& a : {std::string("-itsoffset"), caption_number_text(s.chunk_start), std::string("-c:v"),
                                 std::string("libvpx-vp9"), std::string("-i"), s.clip_path})
      cmd.push_back(a);
  }
  auto [graph, last] = caption_overlay_graph(segments);
  for (const std::string& a : {std::string("-filter_complex"), graph, std::string("-map"), "[" + last + "]",
                               std::string("-map"), std::string("0:a?"), std::string("-c:v"), std::string("libx264"),
                               std::string("-crf"), std::string("18"), std::string("-preset"), std::string("fast"),
                               std::string("-c:a"), std::string("aac"), made})
    cmd.push_back(a);
  Json run = _run_ffmpeg(cmd);
  if (run.at("success").get<bool>()) fsutil::deliver(made, output_path);
  return ToolResult::from_json(run);
}

}  // namespace kovtan::motion_graphics
