#include "text/caption_media.h"

#include <cctype>
#include <stdexcept>

#include "common/process.h"
#include "common/pycompat.h"
#include "common/utf8_text.h"

namespace kovtan::motion_graphics {
namespace {

// An integer as a text holds it: optional spaces and sign around decimal digits.
long long parse_whole(const std::string& text) {
  std::size_t used = 0;
  long long v = 0;
  try {
    v = std::stoll(text, &used);
  } catch (const std::exception&) {
    throw std::runtime_error("the frame rate '" + text + "' is not a whole number over a whole number");
  }
  while (used < text.size() && std::isspace(static_cast<unsigned char>(text[used]))) ++used;
  if (used != text.size()) throw std::runtime_error("the frame rate '" + text + "' is not a whole number");
  return v;
}

double frame_rate(const Json& stream) {
  std::string rate = "30/1";
  if (auto it = stream.find("r_frame_rate"); it != stream.end()) {
    if (!it->is_string()) throw std::runtime_error("the frame rate is not a text");
    rate = it->get<std::string>();
  }
  std::size_t slash = rate.find('/');
  if (slash == std::string::npos || rate.find('/', slash + 1) != std::string::npos)
    throw std::runtime_error("the frame rate '" + rate + "' does not have exactly one '/'");
  long long num = parse_whole(rate.substr(0, slash));
  long long den = parse_whole(rate.substr(slash + 1));
  if (den == 0) return 30.0;
  return pycompat::py_round(static_cast<double>(num) / static_cast<double>(den), 3);
}

Json first_video_stream(const Json& probe) {
  auto streams = probe.find("streams");
  if (streams == probe.end() || !streams->is_array()) return Json::object();
  for (const Json& s : *streams) {
    auto type = s.is_object() ? s.find("codec_type") : s.end();
    if (!s.is_object() || type == s.end()) throw std::runtime_error("ffprobe listed a stream without codec_type");
    if (*type == "video") return s;
  }
  return Json::object();
}

Json number_or(const Json& object, const char* key, Json fallback) {
  auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Json> _get_video_info(const std::string& input_path) {
  process::RunResult r = process::run(
      {"ffprobe", "-v", "quiet", "-print_format", "json", "-show_streams", "-show_format", input_path});
  if (r.returncode != 0) return std::nullopt;
  return video_info_from_probe(r.out);
}

Json video_info_from_probe(const std::string& ffprobe_json) {
  Json probe;
  try {
    probe = Json::parse(ffprobe_json);
  } catch (const std::exception&) {
    throw std::runtime_error("ffprobe's output is not JSON");
  }
  if (!probe.is_object()) throw std::runtime_error("ffprobe's output is not a JSON object");
  Json vs = first_video_stream(probe);
  Json fmt = number_or(probe, "format", Json::object());
  if (!fmt.is_object()) fmt = Json::object();
  Json duration = number_or(fmt, "duration", 0);
  std::optional<double> seconds = pycompat::to_float(duration);
  if (!seconds) throw std::runtime_error("ffprobe's duration is not a number");
  Json info = Json::object();
  info["duration"] = *seconds;
  info["width"] = number_or(vs, "width", 1920);
  info["height"] = number_or(vs, "height", 1080);
  info["fps"] = frame_rate(vs);
  return info;
}

Json _run_ffmpeg(const std::vector<std::string>& cmd) {
  process::RunResult r = process::run(cmd);
  Json result = Json::object();
  result["success"] = r.returncode == 0;
  if (r.returncode == 0) {
    result["error"] = nullptr;
  } else {
    result["error"] = pycompat::last_code_points(utf8_text::valid(r.err), kFfmpegErrorTail);
  }
  return result;
}

Rgba _hex(const Json& color) {
  if (!color.is_string()) throw std::invalid_argument("a colour must be a text");
  std::string h = color.get<std::string>();
  h.erase(0, h.find_first_not_of('#') == std::string::npos ? h.size() : h.find_first_not_of('#'));
  if (h.size() != 6 && h.size() != 8) return {255, 255, 255, 255};
  Rgba out = {0, 0, 0, 255};
  for (std::size_t i = 0; i < h.size() / 2; ++i) {
    int hi = hex_digit(h[2 * i]), lo = hex_digit(h[2 * i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("the colour '" + color.get<std::string>() + "' is not hexadecimal");
    out[i] = hi * 16 + lo;
  }
  return out;
}

}  // namespace kovtan::motion_graphics
