#include "compositing/compositor_tables.h"

#include <stdexcept>

#include "common/log.h"
#include "media_tools/video_info.h"

namespace kovtan::compositing {

std::shared_ptr<spdlog::logger> logger() { return log::get("compositing"); }

const std::set<std::string> FFMPEG_NATIVE_SUPPORTED_EASINGS = {"linear", "ease_in", "ease_out", "ease_in_out"};

Json COMPOSITE_LAYERS_LAYERS_SCHEMA() {
  return Json{{"type", "array"},
              {"items", Json{{"type", "object"}}},
              {"description",
               "Overlay layers, bottom first. Each layer has a type (video, image, text, shape or audio_cue), "
               "start_time and end_time in seconds on the output timeline, and keyframes: a list of objects "
               "with t (seconds from the layer's start), x and y (layer centre in half frame sizes from the "
               "frame centre, y downward), scale, rotation (degrees clockwise), opacity (0..1) and ease. "
               "Video and image layers name their file in source; text and shape layers carry their own "
               "drawing keys; audio_cue layers carry cues."}};
}

Json COMPOSITING_TOOLS() { return Json::array(); }

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int hex_pair(const std::string& s, size_t at) {
  int hi = hex_digit(s[at]), lo = hex_digit(s[at + 1]);
  if (hi < 0 || lo < 0) {
    throw std::invalid_argument("invalid colour '" + s + "': '" + s.substr(at, 2) + "' is not a hex number");
  }
  return hi * 16 + lo;
}

}  // namespace

std::array<int, 4> _hex(const Json& color) {
  const std::array<int, 4> white = {255, 255, 255, 255};
  if (color.is_null() || (color.is_boolean() && !color.get<bool>()) || (color.is_string() && color.get<std::string>().empty())) {
    return white;
  }
  if (!color.is_string()) throw std::invalid_argument("a colour must be a text such as #RRGGBB");
  std::string s = color.get<std::string>();
  s.erase(0, s.find_first_not_of('#') == std::string::npos ? s.size() : s.find_first_not_of('#'));
  if (s.size() == 6) return {hex_pair(s, 0), hex_pair(s, 2), hex_pair(s, 4), 255};
  if (s.size() == 8) return {hex_pair(s, 0), hex_pair(s, 2), hex_pair(s, 4), hex_pair(s, 6)};
  return white;
}

std::optional<ProbeInfo> _probe(const std::string& path) {
  try {
    ToolResult r = tools::get_video_info(path);
    if (!r.success() || !r.contains("info")) return std::nullopt;
    tools::VideoInfo vi = tools::VideoInfo::from_json(r.at("info"));
    ProbeInfo p;
    if (vi.duration != 0.0) p.duration = vi.duration;
    p.width = vi.width;
    p.height = vi.height;
    p.fps = vi.fps;
    const std::string codec = vi.video_codec.value_or("");
    p.is_image = (codec == "mjpeg" || codec == "png" || codec == "bmp" || codec == "gif") && vi.duration == 0.0;
    p.rate = tools::probed_frame_rate(path);
    return p;
  } catch (const std::exception&) {
    // ffprobe missing or an answer that does not read: the caller decides what an unprobeable file means.
    return std::nullopt;
  }
}

}  // namespace kovtan::compositing
